// Real RFB viewers against the reflector's viewer side over loopback TCP:
// libvncclient (an independent client library) decodes what the reflector
// sends, and its framebuffer must equal the reflector's pixel for pixel at
// 32, 16 and 8 bits per pixel, through changes, moves and a resize, in raw
// and in the Hextile and Tight encodings of the reflector's own encoders.

#include <gtest/gtest.h>
#include <rfb/rfbclient.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "reflector/EncodeHextile.h"
#include "reflector/EncodeTight.h"
#include "reflector/FbInfo.h"
#include "reflector/Reflector.h"
#include "support/LibVncViewer.h"
#include "support/LogCapture.h"
#include "tests/reflector/ReflectorDoubles.h"
#include "tests/reflector/ViewerListener.h"
#include "vnc_server/IInputHandler.h"

using namespace reflector_test;

namespace {

constexpr auto kHang = std::chrono::seconds(60);

FB_RECT Rect(int x, int y, int w, int h, int enc = 0, int srcX = 0, int srcY = 0) {
  FB_RECT r{};
  r.x = static_cast<std::uint16_t>(x);
  r.y = static_cast<std::uint16_t>(y);
  r.w = static_cast<std::uint16_t>(w);
  r.h = static_cast<std::uint16_t>(h);
  r.enc = enc;
  r.src_x = static_cast<std::int16_t>(srcX);
  r.src_y = static_cast<std::int16_t>(srcY);
  return r;
}

class LockedInput : public IInputHandler {
 public:
  void PtrEvent(std::uint8_t mask, std::uint16_t x, std::uint16_t y) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pointer_.push_back({mask, x, y});
    changed_.notify_all();
  }
  void KeyEvent(std::uint8_t, std::uint16_t, std::uint32_t) override {}
  void InputSourceClosed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
    changed_.notify_all();
  }
  int Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  bool WaitClosed(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHang, [&] { return closed_ >= count; });
  }
  bool WaitPointer(int mask, int x, int y) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHang, [&] {
      for (const auto& p : pointer_)
        if (p[0] == mask && p[1] == x && p[2] == y) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::array<int, 3>> pointer_;
  int closed_ = 0;
};

// The encoder the viewer's updates must come from.
enum class Served { Raw, Hextile, Tight };

struct ViewerCase {
  const char* name;
  int bitsPerSample, samplesPerPixel, bytesPerPixel;
  const char* encodings;
  Served served;
};
void PrintTo(const ViewerCase& c, std::ostream* out) { *out << c.name; }

class LibVncClientViewer : public ::testing::TestWithParam<ViewerCase> {
 protected:
  void SetUp() override {
    testsupport::SilenceLibVncClient();
    ReflectorConfig config;
    reflector = Reflector::Create(std::make_shared<FakeOwner>(), config);
    ASSERT_TRUE(reflector);
    reflector->SetInputHandler(input);
    fb = reflector->GetFrameBuffer();
    ASSERT_TRUE(fb->Resize(1280, 1024));
    Paint(0, 0, 1280, 1024, 0);
    listener = std::make_unique<ViewerListener>(reflector);
    ASSERT_NE(listener->Port(), 0);
  }
  void TearDown() override {
    testsupport::CloseLibVncViewer(client);
    listener.reset();
    fb.reset();
    reflector.reset();
  }

  void Paint(int x0, int y0, int w, int h, int seed) {
    auto lock = reflector->Enter();
    FB_INFO& info = reflector->GetFbInfo();
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x)
        info.Pixels()[y * info.allocWidth + x] = std::uint32_t((x * 7 + seed) & 0xFF) << 16 |
                                                 std::uint32_t((y * 5 + seed) & 0xFF) << 8 |
                                                 std::uint32_t((x ^ y) & 0xFF);
  }

  void Fill(int x0, int y0, int w, int h, std::uint32_t colour) {
    auto lock = reflector->Enter();
    FB_INFO& info = reflector->GetFbInfo();
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) info.Pixels()[y * info.allocWidth + x] = colour;
  }

  // The client's framebuffer equals the reflector's, in the client's format.
  bool Matches(std::string* why) {
    auto lock = reflector->Enter();
    const FB_INFO& info = reflector->GetFbInfo();
    if (client->width != info.width || client->height != info.height) {
      *why = "size " + std::to_string(client->width) + "x" + std::to_string(client->height);
      return false;
    }
    const rfbPixelFormat& f = client->format;
    for (int y = 0; y < info.height; ++y)
      for (int x = 0; x < info.width; ++x) {
        const std::uint32_t expected = testsupport::InViewerFormat(f, info.Pixels()[y * info.allocWidth + x]);
        const std::uint32_t actual = testsupport::ViewerPixel(client, x, y);
        if (actual != expected) {
          *why = "pixel " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(actual) +
                 " != " + std::to_string(expected);
          return false;
        }
      }
    return true;
  }

  // Serves the client's messages until its picture matches.
  bool ServeUntilMatch() {
    const std::string failure =
        testsupport::ServeLibVncViewerUntil(client, [this](std::string* why) { return Matches(why); }, kHang);
    if (!failure.empty()) ADD_FAILURE() << "no match: " << failure;
    return failure.empty();
  }

  testsupport::LogCapture log;
  std::shared_ptr<LockedInput> input = std::make_shared<LockedInput>();
  std::shared_ptr<Reflector> reflector;
  std::shared_ptr<IFrameBuffer> fb;
  std::unique_ptr<ViewerListener> listener;
  rfbClient* client = nullptr;
};

TEST_P(LibVncClientViewer, SeesTheFramebufferThroughChangesMovesAndAResize) {
  const ViewerCase& c = GetParam();
  client = testsupport::ConnectLibVncViewer(listener->Port(), c.bitsPerSample, c.samplesPerPixel, c.bytesPerPixel,
                                            c.encodings);
  ASSERT_NE(client, nullptr) << "handshake failed";
  ASSERT_TRUE(ServeUntilMatch());

  // Changes arrive on the client's next (incremental) request: a busy
  // strip over a large area of one colour and a small two-colour one.
  Paint(100, 200, 300, 50, 77);
  Fill(100, 250, 300, 150, 0x204080);
  Fill(120, 270, 40, 40, 0xF0F0F0);
  Fill(130, 280, 10, 10, 0x000000);
  const FB_RECT changed = Rect(100, 200, 300, 200);
  ASSERT_TRUE(fb->RectChanged(&changed));
  fb->UpdateComplete();
  ASSERT_TRUE(ServeUntilMatch());

  // A move, reported as such: the client copies what it already has.
  {
    auto lock = reflector->Enter();
    FB_INFO& info = reflector->GetFbInfo();
    for (int y = 0; y < 100; ++y)
      std::memcpy(&info.Pixels()[(500 + y) * info.allocWidth + 600], &info.Pixels()[(10 + y) * info.allocWidth + 20],
                  200 * 4);
  }
  const FB_RECT moved = Rect(600, 500, 200, 100, 1, 20, 10);
  ASSERT_TRUE(fb->RectChanged(&moved));
  fb->UpdateComplete();
  ASSERT_TRUE(ServeUntilMatch());

  ASSERT_TRUE(fb->Resize(1024, 768));
  Paint(0, 0, 1024, 768, 5);
  fb->UpdateComplete();
  ASSERT_TRUE(ServeUntilMatch());
  EXPECT_EQ(client->width, 1024);

  ASSERT_TRUE(SendPointerEvent(client, 5000, 5000, 1));
  EXPECT_TRUE(input->WaitPointer(1, 1023, 767));

  // The pictures came from the encoder the viewer asked for, none of its
  // rectangles raw in its stead.
  auto lock = reflector->Enter();
  auto* hextile = dynamic_cast<EncodeHextile*>(reflector->GetPart(PartKind::EncodeHextile));
  auto* tight = dynamic_cast<EncodeTight*>(reflector->GetPart(PartKind::EncodeTight));
  ASSERT_TRUE(hextile && tight);
  EXPECT_EQ(hextile->EncodedRects() > 0, c.served == Served::Hextile) << hextile->EncodedRects();
  EXPECT_EQ(tight->GetEncodedPixels() > 0, c.served == Served::Tight) << tight->GetEncodedPixels();
  EXPECT_FALSE(log.Contains("sending it raw")) << log.Dump();
  if (c.served == Served::Tight) {
    EXPECT_TRUE(log.Contains("supports LastRect markers"));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LibVncClientViewer,
                         ::testing::Values(ViewerCase{"Raw32", 8, 3, 4, "raw", Served::Raw},
                                           ViewerCase{"CopyRect32", 8, 3, 4, "copyrect raw", Served::Raw},
                                           ViewerCase{"Raw16", 5, 3, 2, "copyrect raw", Served::Raw},
                                           ViewerCase{"Bgr233", 2, 3, 1, "copyrect raw", Served::Raw},
                                           ViewerCase{"Hextile32", 8, 3, 4, "copyrect hextile", Served::Hextile},
                                           ViewerCase{"Hextile16", 5, 3, 2, "hextile raw", Served::Hextile},
                                           ViewerCase{"HextileBgr233", 2, 3, 1, "copyrect hextile", Served::Hextile},
                                           ViewerCase{"Tight32", 8, 3, 4, "copyrect tight", Served::Tight},
                                           ViewerCase{"Tight16", 5, 3, 2, "tight hextile", Served::Tight},
                                           ViewerCase{"TightBgr233", 2, 3, 1, "copyrect tight", Served::Tight}),
                         [](const ::testing::TestParamInfo<ViewerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// Not run per pixel format: one format serves.
class ViewerInput : public LibVncClientViewer {};

// A viewer that goes while it holds a button down is told to the input
// handler, so the button is not left down on the sharer's desktop; one that
// only watched is not.
TEST_F(ViewerInput, AViewerThatPassedInputAndWentIsToldToTheInputHandler) {
  rfbClient* watcher = testsupport::ConnectLibVncViewer(listener->Port(), 8, 3, 4, "raw");
  ASSERT_NE(watcher, nullptr) << "handshake failed";
  client = testsupport::ConnectLibVncViewer(listener->Port(), 8, 3, 4, "raw");
  ASSERT_NE(client, nullptr) << "handshake failed";
  ASSERT_TRUE(SendPointerEvent(client, 40, 30, 1));
  ASSERT_TRUE(input->WaitPointer(1, 40, 30));
  EXPECT_EQ(input->Closed(), 0);
  // Both connections end (the listener's end closes their slots).
  testsupport::CloseLibVncViewer(watcher);
  listener.reset();
  ASSERT_TRUE(log.WaitFor("Closing client connection", 2));
  EXPECT_EQ(input->Closed(), 1);
}

}  // namespace
