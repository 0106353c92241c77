// Viewers that ask for a colour map (a pixel format without the true-colour
// flag, as 256-colour viewer modes do): the reflector must send them a map
// and pixels that index it, whatever encoding and pixel size they chose, and
// must go on serving true colour when they ask for it again. No viewer
// program in the archive asks for a colour map, and libvncclient cannot read
// the map message, so the in-process model viewer plays the viewer: it reads
// the map from the wire and judges each pixel by the colour the map gives it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reflector/FbInfo.h"
#include "reflector/AsyncIO.h"
#include "reflector/IReflectorSlot.h"
#include "reflector/Reflector.h"
#include "support/LogCapture.h"
#include "tests/reflector/ModelViewer.h"
#include "tests/reflector/ReflectorDoubles.h"
#include "vnc_server/IParticipant.h"

using namespace reflector_test;

namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;

// Every pixel differs from its neighbours in all three colours, with flat
// blocks among them, so that a wrong index anywhere shows.
std::uint32_t Source(int x, int y, int seed) {
  if ((x / 16 + y / 16) % 3 == 0) return 0x3070B0u + std::uint32_t(seed);
  return std::uint32_t((x * 11 + seed) & 0xFF) << 16 | std::uint32_t((y * 7 + seed) & 0xFF) << 8 |
         std::uint32_t(((x ^ y) * 5) & 0xFF);
}

PIXEL_FORMAT Format(int bpp, int depth, bool bigEndian, bool trueColour, int redMax, int greenMax, int blueMax,
                    int redShift, int greenShift, int blueShift) {
  PIXEL_FORMAT f;
  f.bpp = static_cast<std::uint8_t>(bpp);
  f.depth = static_cast<std::uint8_t>(depth);
  f.bigEndian = bigEndian ? 1 : 0;
  f.trueColour = trueColour ? 1 : 0;
  f.redMax = static_cast<std::uint16_t>(redMax);
  f.greenMax = static_cast<std::uint16_t>(greenMax);
  f.blueMax = static_cast<std::uint16_t>(blueMax);
  f.redShift = static_cast<std::uint8_t>(redShift);
  f.greenShift = static_cast<std::uint8_t>(greenShift);
  f.blueShift = static_cast<std::uint8_t>(blueShift);
  return f;
}

// The 8-bit colour-map format as viewers send it, maxima and shifts zero.
PIXEL_FORMAT Palette8() { return Format(8, 8, false, false, 0, 0, 0, 0, 0, 0); }

class ColourMapViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    reflector = Reflector::Create(std::make_shared<FakeOwner>(), ReflectorConfig{});
    ASSERT_TRUE(reflector);
    fb = reflector->GetFrameBuffer();
    ASSERT_TRUE(fb->Resize(kWidth, kHeight));
    Paint(0);
  }
  void TearDown() override {
    for (auto& v : viewers) v->Close();
    viewers.clear();
    fb.reset();
    reflector.reset();
  }

  void Paint(int seed) {
    {
      auto lock = reflector->Enter();
      FB_INFO& info = reflector->GetFbInfo();
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) info.Pixels()[y * info.allocWidth + x] = Source(x, y, seed);
    }
    const FB_RECT whole{0, 0, kWidth, kHeight};
    fb->RectChanged(&whole);
    fb->UpdateComplete();
  }

  std::shared_ptr<testsupport::ModelViewer> Connect(std::vector<std::int32_t> encodings) {
    auto viewer = std::make_shared<testsupport::ModelViewer>(std::move(encodings));
    viewer->Connect(*reflector);
    viewers.push_back(viewer);
    return viewer;
  }

  // Serves the viewer until nothing is owed, then judges its picture.
  std::string Settle(testsupport::ModelViewer& viewer) {
    viewer.Serve();
    viewer.Request(true);
    viewer.Serve();
    return viewer.Check(*reflector);
  }

  testsupport::LogCapture log;
  std::shared_ptr<Reflector> reflector;
  std::shared_ptr<IFrameBuffer> fb;
  std::vector<std::shared_ptr<testsupport::ModelViewer>> viewers;
};

struct MapCase {
  const char* name;
  PIXEL_FORMAT format;
  std::vector<std::int32_t> encodings;
};
void PrintTo(const MapCase& c, std::ostream* out) { *out << c.name; }

class ColourMapFormats : public ColourMapViewer, public ::testing::WithParamInterface<MapCase> {};

// The map the viewer is sent, then a change: both pictures in the map's
// nearest colours. Wider pixels hold the same indices; a JPEG quality in the
// list must not bring JPEG, whose pixels are true colour.
TEST_P(ColourMapFormats, ViewerShowsTheMapsNearestColours) {
  const MapCase& c = GetParam();
  auto viewer = Connect(c.encodings);
  viewer->SetPixelFormat(c.format);
  ASSERT_EQ(Settle(*viewer), "");
  Paint(90);
  EXPECT_EQ(Settle(*viewer), "");
  EXPECT_FALSE(log.Contains("sending it raw")) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Viewers, ColourMapFormats,
    ::testing::Values(MapCase{"Raw", Palette8(), {0}}, MapCase{"Hextile", Palette8(), {5, 1}},
                      MapCase{"Tight", Palette8(), {7, -224, -23}},
                      // Leftover true-colour fields mean nothing in a colour map.
                      MapCase{"StaleShifts", Format(8, 8, false, false, 7, 7, 3, 5, 2, 0), {5}},
                      MapCase{"Wide16BigEndianTight", Format(16, 8, true, false, 0, 0, 0, 0, 0, 0), {7, -224, -23}},
                      MapCase{"Wide32Tight", Format(32, 8, false, false, 255, 255, 255, 16, 8, 0), {7, -224, -32}},
                      MapCase{"Wide32Hextile", Format(32, 8, false, false, 0, 0, 0, 0, 0, 0), {5}}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// True colour, a colour map, true colour again: each picture right, with
// the same zlib streams throughout.
TEST_F(ColourMapViewer, ViewerSwitchesBetweenTrueColourAndAColourMap) {
  auto viewer = Connect({7, -224});
  viewer->SetPixelFormat(Format(16, 16, false, true, 31, 63, 31, 11, 5, 0));
  ASSERT_EQ(Settle(*viewer), "");
  viewer->SetPixelFormat(Palette8());
  ASSERT_EQ(Settle(*viewer), "");
  Paint(40);
  ASSERT_EQ(Settle(*viewer), "");
  viewer->SetPixelFormat(Format(32, 24, true, true, 255, 255, 255, 0, 8, 16));
  ASSERT_EQ(Settle(*viewer), "");
  Paint(200);
  EXPECT_EQ(Settle(*viewer), "");
}

// A host whose update arrives in pieces: the reflector streams its
// rectangles to a Tight viewer in one open update. A colour map asked for
// in the middle must not land inside that update, nor may pixels of the new
// format.
class DropPeer : public IParticipant {
 public:
  void Send(const void*, std::size_t, Completion completion) override {
    if (completion) completion();
  }
  void Run(std::function<void()> function) override { function(); }
  std::string GetToken() override { return "Host"; }
};

void Put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// A raw rectangle of the host, in the framebuffer's own format.
std::vector<std::uint8_t> RawRect(int x, int y, int w, int h, int seed) {
  std::vector<std::uint8_t> b;
  for (int v : {x, y, w, h, 0, 0}) Put16(b, unsigned(v));
  for (int row = y; row < y + h; ++row)
    for (int col = x; col < x + w; ++col) {
      const std::uint32_t p = Source(col, row, seed);
      b.insert(b.end(), {std::uint8_t(p), std::uint8_t(p >> 8), std::uint8_t(p >> 16), 0});
    }
  return b;
}

TEST(ColourMapHostStream, MapWaitsForTheOpenUpdateToEnd) {
  testsupport::LogCapture log;
  auto reflector = Reflector::Create(std::make_shared<FakeOwner>(), ReflectorConfig{});
  ASSERT_TRUE(reflector);
  auto host = reflector->NewHostSlot(std::make_shared<DropPeer>());
  std::vector<std::uint8_t> handshake{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '3', '\n', 0, 0, 0, 1};
  Put16(handshake, kWidth);
  Put16(handshake, kHeight);
  std::uint8_t format[16];
  PixelFormatToWire(format, FrameBufferPixelFormat());
  handshake.insert(handshake.end(), format, format + 16);
  handshake.insert(handshake.end(), {0, 0, 0, 4, 'h', 'o', 's', 't'});
  host->OnData(handshake.data(), handshake.size());

  auto viewer = std::make_shared<testsupport::ModelViewer>(std::vector<std::int32_t>{7, -224});
  viewer->Connect(*reflector);
  viewer->Serve();

  std::vector<std::uint8_t> update{0, 0};
  Put16(update, 2);
  const auto first = RawRect(0, 0, kWidth, kHeight / 2, 3);
  update.insert(update.end(), first.begin(), first.end());
  host->OnData(update.data(), update.size());
  viewer->SetPixelFormat(Palette8());
  const auto second = RawRect(0, kHeight / 2, kWidth, kHeight / 2, 3);
  host->OnData(second.data(), second.size());

  viewer->Serve();
  viewer->Request(true);
  viewer->Serve();
  EXPECT_EQ(viewer->Check(*reflector), "");
  {
    auto lock = reflector->Enter();
    reflector->GetAsyncIO().CloseAll();
  }
  viewer->Close();
  host->Close();
}

}  // namespace
