// The OpenGL reader against a GL of the test's own that serves a fake
// screen bottom row first, as GL does; with the desktop capture, its
// fall-back to the capture's own grab.
#include "vnc_server/GLContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FakeScreen.h"
#include "SessionFrames.h"
#include "controller/IRemoteLogger.h"
#include "platform/Gl.h"
#include "platform/ScreenGrabber.h"
#include "support/LogCapture.h"
#include "vnc_server/DesktopCapture.h"
#include "vnc_server/SharedArea.h"

namespace {

using namespace plat::gl;
using plat::Rect;

constexpr int kMonitorWidth = 100;
constexpr int kHeight = 40;
// The width of 300 stays below 512, so x fits in the nine bits that ScreenPixel leaves under y.
constexpr Rect kScreen{0, 0, 3 * kMonitorWidth, kHeight};

// The screen's pixel at (x, y): unlike any other.
std::uint32_t ScreenPixel(int x, int y) { return 0x00100000U | std::uint32_t(y) << 9 | std::uint32_t(x); }

// What the fake GL answers and what it was asked. It lives in the fixture because the context
// under test gets a FakeGl of its own, which only refers back here; a test can therefore change
// answers between grabs and read the counts afterwards.
struct GlState {
  std::vector<PixelFormat> formats;
  int systemChoice = 1;
  bool setFormat = true;
  bool createContext = true;
  // A clock in milliseconds that stands still except when ReadBuffer moves it, so the measured
  // times are exact.
  std::uint64_t tick = 5000;
  std::uint64_t readBufferMs = 0;
  unsigned readBufferError = GL_NO_ERROR;
  int readBuffers = 0;
  int chosenFormat = 0;
  bool current = false;
  int rowLength = 0;
};

class FakeGl : public IGl {
 public:
  explicit FakeGl(GlState& s) : s_(s) {}
  int DescribePixelFormat(int format, PixelFormat* out) override {
    // Formats are numbered from 1, so number 2 is formats[1]. The count comes back even with a
    // null out or a number out of range.
    const int count = static_cast<int>(s_.formats.size());
    if (out != nullptr && format >= 1 && format <= count) *out = s_.formats[format - 1];
    return count;
  }
  int ChoosePixelFormat(const PixelFormat&) override { return s_.systemChoice; }
  bool SetPixelFormat(int format) override {
    s_.chosenFormat = format;
    return s_.setFormat;
  }
  bool CreateContext() override { return s_.createContext; }
  bool MakeCurrent(bool current) override {
    s_.current = current;
    return true;
  }
  void DeleteContext() override {}
  void ReadBuffer(unsigned mode) override {
    EXPECT_EQ(mode, GL_FRONT);
    ++s_.readBuffers;
    // The time passes inside the call, so a caller that reads the tick before and after sees
    // exactly readBufferMs.
    s_.tick += s_.readBufferMs;
    error_ = s_.readBufferError;
  }
  // Reading the error clears it, as in GL; a second call reports GL_NO_ERROR until the next
  // failing ReadBuffer.
  unsigned GetError() override { return std::exchange(error_, GL_NO_ERROR); }
  void Finish() override {}
  void PixelStore(unsigned name, int value) override {
    if (name == GL_PACK_ROW_LENGTH) s_.rowLength = value;
  }
  // Serves the screen from (x, y), y counted up from the screen's bottom
  // edge, bottom row first.
  void ReadPixels(int x, int y, int width, int height, unsigned format, unsigned type, void* pixels) override {
    EXPECT_EQ(format, GL_BGRA);
    EXPECT_EQ(type, GL_UNSIGNED_INT_8_8_8_8_REV);
    // A row length of 0 means rows packed as wide as the read, as in GL. Any other value is the
    // distance in pixels between output rows, which lets a narrow read land inside a wider frame.
    const int rowLength = s_.rowLength != 0 ? s_.rowLength : width;
    auto* out = static_cast<std::uint32_t*>(pixels);
    for (int j = 0; j < height; ++j) {
      // With a height of 40, y + j = 0 is screen row 39 and y + j = 39 is screen row 0, so the
      // first row written is the lowest one read.
      const int screenY = kHeight - 1 - (y + j);
      for (int i = 0; i < width; ++i) out[j * rowLength + i] = ScreenPixel(x + i, screenY);
    }
  }

 private:
  GlState& s_;
  unsigned error_ = GL_NO_ERROR;
};

// The defaults describe a usable format, so a test names only the property that should spoil it or
// change its rank.
PixelFormat Format(int colourBits, int depthBits, bool doubleBuffer = true, bool generic = false) {
  PixelFormat f;
  f.colourBits = colourBits;
  f.depthBits = depthBits;
  f.doubleBuffer = doubleBuffer;
  f.rgba = true;
  f.supportsGl = true;
  f.drawToWindow = true;
  f.generic = generic;
  return f;
}

struct RecordingSink : IRemoteLogger {
  void Log(pl_log_severity severity, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The severity goes in front as a number, so a single string comparison checks both level and
    // text.
    lines.push_back(std::to_string(severity) + " " + text);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Three monitors side by side fill the screen: x 0 to 99, 100 to 199 and 200 to 299. The window
// system has no windows, so nothing covers them.
std::shared_ptr<SharedArea> ThreeMonitors() {
  return std::make_shared<SharedArea>(
      []() -> std::unique_ptr<plat::IScreenSource> {
        return std::make_unique<testsupport::FakeScreenSource>(
            kScreen, std::vector<Rect>{{0, 0, kMonitorWidth, kHeight},
                                       {kMonitorWidth, 0, 2 * kMonitorWidth, kHeight},
                                       {2 * kMonitorWidth, 0, 3 * kMonitorWidth, kHeight}});
      },
      []() -> std::unique_ptr<plat::IWindowSystem> { return std::make_unique<testsupport::FakeWindowSystem>(); });
}

// The area of those monitors, computed.
std::shared_ptr<SharedArea> Shared(std::vector<unsigned> monitors) {
  // The choice of monitors has to be set before reinit and UpdateArea, which work out the
  // rectangle that GetArea then returns.
  auto area = ThreeMonitors();
  EXPECT_TRUE(area->setSharedMonitors(std::move(monitors)));
  EXPECT_NE(area->reinit(), IDesktopCapture::uas_failed);
  EXPECT_EQ(area->UpdateArea(false), IDesktopCapture::uas_ok);
  return area;
}

class GLContextTest : public ::testing::Test {
 protected:
  // The best format sits in the middle, as number 2, so taking simply the first or the last would
  // show. The third has 32 colour bits and scores 0.
  GLContextTest() { gl_.formats = {Format(16, 24), Format(16, 16), Format(32, 24)}; }

  GLContext::Options Options(bool vista = false) {
    GLContext::Options options;
    // The callbacks point into the fixture, so a context must not outlive it; the tests keep
    // theirs as locals.
    options.openGl = [this] { return std::make_unique<FakeGl>(gl_); };
    options.isVistaOrLater = [vista] { return vista; };
    options.tick = [this] { return gl_.tick; };
    return options;
  }

  testsupport::LogCapture log_;
  GlState gl_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(GLContextTest, FormatsScoreByDepthAndBuffering) {
  // Against the best score of 1138, eight more depth bits cost 8 points, a single buffer costs 1
  // and depth 12 costs 112. A score of 0 marks a format that must not be picked.
  const struct {
    const char* name;
    PixelFormat format;
    int score;
  } rows[] = {
      {"double, depth 16", Format(16, 16), 1138},
      {"double, depth 24", Format(16, 24), 1130},
      {"single, depth 16", Format(16, 16, false), 1137},
      {"double, depth 12", Format(16, 12), 1026},
      {"depth 8", Format(16, 8), 0},
      {"32 colour bits", Format(32, 16), 0},
      {"software", Format(16, 16, true, true), 0},
  };
  for (const auto& row : rows) EXPECT_EQ(GLContext::ScoreFormat(row.format, 16), row.score) << row.name;
  EXPECT_TRUE(log_.Contains("OpenGL PFD_GENERIC_FORMAT pixel skip it\n")) << log_.Dump();
}

TEST_F(GLContextTest, TheBestFormatWinsAndTheSystemsChoiceStaysWhenNoneScores) {
  FakeGl gl(gl_);
  // Scores 1130, 1138 and 0: the second format wins.
  EXPECT_EQ(GLContext::ChooseFormat(gl, 16), 2);
  gl_.formats = {Format(16, 16), Format(16, 16)};
  EXPECT_EQ(GLContext::ChooseFormat(gl, 16), 2);  // the highest-numbered of equals
  // One format fails for its colour bits and the other for being generic, so both score 0 and the
  // answer of ChoosePixelFormat decides.
  gl_.formats = {Format(32, 24), Format(16, 16, true, true)};
  gl_.systemChoice = 1;
  EXPECT_EQ(GLContext::ChooseFormat(gl, 16), 1);
  // When the system has no choice either, the result is 0, which is no valid format number, and
  // the log says so.
  gl_.systemChoice = 0;
  EXPECT_EQ(GLContext::ChooseFormat(gl, 16), 0);
  EXPECT_TRUE(log_.Contains("No OpenGL pixel formats found\n")) << log_.Dump();
}

TEST_F(GLContextTest, FlippingTurnsWholeRowsOver) {
  // Three rows give a middle one that must stay in place while the outer two trade places. The
  // second argument of FlipRows is the row's length in bytes, here 801 * 4 = 3204.
  constexpr int kWidth = 801;
  std::vector<std::uint32_t> frame(kWidth * 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < kWidth; ++x) frame[y * kWidth + x] = ScreenPixel(x, y);
  GLContext::FlipRows(reinterpret_cast<std::uint8_t*>(frame.data()), kWidth * 4, 3);
  for (int x = 0; x < kWidth; ++x) {
    ASSERT_EQ(frame[x], ScreenPixel(x, 2)) << x;
    ASSERT_EQ(frame[kWidth + x], ScreenPixel(x, 1)) << x;
    ASSERT_EQ(frame[2 * kWidth + x], ScreenPixel(x, 0)) << x;
  }
}

TEST_F(GLContextTest, AGrabIsTheAreaTopRowFirstWithHolesBlackAndOccludersGrey) {
  // Sharing the outer monitors makes the area their bounding box, the whole screen, with monitor 1
  // as a hole from x 100 to 199.
  auto area = Shared({0, 2});
  ASSERT_EQ(area->GetArea(), kScreen);
  GLContext context(Options());
  ASSERT_TRUE(context.Init(area, kScreen.right, kHeight, 32));
  // The filler matches no expected pixel, so a pixel the grab left unwritten fails the comparison.
  std::vector<std::uint32_t> frame(std::size_t(kScreen.right) * kHeight, 0xABABABAB);
  // Of the two pieces, the one with 0 in its second field turns grey; the one with 1, at x 30 to
  // 39, must leave the screen's pixels alone.
  RectPieceList pieces{RectPiece{Rect{10, 5, 20, 15}, 0, 0}, RectPiece{Rect{30, 5, 40, 15}, 1, 0}};
  ASSERT_TRUE(context.Grab(reinterpret_cast<std::uint8_t*>(frame.data()), pieces, sink_));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kScreen.right; ++x) {
      std::uint32_t want = ScreenPixel(x, y);
      if (x >= kMonitorWidth && x < 2 * kMonitorWidth) want = 0;
      if (x >= 10 && x < 20 && y >= 5 && y < 15) want = 0x00222222;
      ASSERT_EQ(frame[y * kScreen.right + x], want) << x << "," << y;
    }
  }
  // A grab must release the GL context from the thread before it returns.
  EXPECT_FALSE(gl_.current);
  EXPECT_EQ(gl_.chosenFormat, 2);
  EXPECT_TRUE(sink_->lines.empty());
}

TEST_F(GLContextTest, AFrontBufferReadOfMoreThanFiftyMillisecondsFailsTheGrab) {
  auto area = Shared({0});
  const Rect a = area->GetArea();
  std::vector<std::uint32_t> frame(std::size_t(a.Width()) * a.Height());
  GLContext context(Options());
  // The limit itself still passes: 50 ms is accepted and 51 ms is the first value to fail.
  gl_.readBufferMs = 50;
  ASSERT_TRUE(context.Init(area, int(a.Width()), int(a.Height()), 32));
  EXPECT_TRUE(context.Grab(reinterpret_cast<std::uint8_t*>(frame.data()), {}, sink_));
  gl_.readBufferMs = 51;
  EXPECT_FALSE(context.Grab(reinterpret_cast<std::uint8_t*>(frame.data()), {}, sink_));
  EXPECT_EQ(sink_->lines, std::vector<std::string>{"2 GLContext::grab error glReadBuffer to slow"});
  // Released: the next grab needs a new Init.
  EXPECT_FALSE(context.Grab(reinterpret_cast<std::uint8_t*>(frame.data()), {}, sink_));
}

TEST_F(GLContextTest, FailuresOfTheContextAreLoggedOnceAndFailTheGrab) {
  const struct {
    const char* name;
    std::function<void(GlState&)> arrange;
    // Null where the row expects nothing particular in the log file; the sink's line is checked in
    // each row.
    const char* logLine;
    const char* sinkLine;
  } rows[] = {
      {"no formats", [](GlState& s) { s.formats.clear(); }, " OpenGL NO formats ", "CreateContext failed"},
      {"format refused", [](GlState& s) { s.setFormat = false; }, " OpenGL SetPixelFormat failed",
       "CreateContext failed"},
      {"no context", [](GlState& s) { s.createContext = false; }, nullptr, "CreateContext failed"},
      {"read error", [](GlState& s) { s.readBufferError = 0x0502; }, nullptr, "glReadBuffer failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Assigning to gl_ resets its content but keeps the object, so nothing arranged by the row
    // before carries over.
    gl_ = GlState{};
    gl_.formats = {Format(16, 16)};
    row.arrange(gl_);
    sink_->lines.clear();
    log_.Clear();
    auto area = Shared({0});
    std::vector<std::uint32_t> frame(std::size_t(kMonitorWidth) * kHeight);
    GLContext context(Options());
    // Init succeeds even with a GL that cannot work; the failure surfaces in Grab, which is where
    // it has to be reported.
    ASSERT_TRUE(context.Init(area, kMonitorWidth, kHeight, 32));
    EXPECT_FALSE(context.Grab(reinterpret_cast<std::uint8_t*>(frame.data()), {}, sink_));
    EXPECT_EQ(sink_->lines, std::vector<std::string>{std::string("2 GLContext::grab error ") + row.sinkLine});
    if (row.logLine != nullptr) { EXPECT_EQ(log_.Count(row.logLine, norv::log::ERROR), 1) << log_.Dump(); }
  }
}

TEST_F(GLContextTest, AnAreaThatGrewSinceInitIsReadOnlyAsFarAsTheFrameReaches) {
  auto area = Shared({0, 1, 2});
  GLContext context(Options());
  // A frame made for one monitor, with a guard after it.
  constexpr int kWidth = kMonitorWidth;
  // The area is 300 pixels wide but the frame holds 100 by 40. Rows written at the area's width
  // would run past its 4000 pixels into the 16 guard pixels.
  std::vector<std::uint32_t> frame(std::size_t(kWidth) * kHeight + 16, 0xABABABAB);
  ASSERT_TRUE(context.Init(area, kWidth, kHeight, 32));
  ASSERT_TRUE(context.Grab(reinterpret_cast<std::uint8_t*>(frame.data()), {}, sink_));
  for (std::size_t i = std::size_t(kWidth) * kHeight; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0xABABABABU);
  EXPECT_EQ(frame[0], ScreenPixel(0, 0));
  // The opposite corner, index 3999, shows that the clipped read still starts at the right row and
  // is turned over correctly.
  EXPECT_EQ(frame[(kHeight - 1) * kWidth + kWidth - 1], ScreenPixel(kWidth - 1, kHeight - 1));
}

// The reader inside the capture, which falls back to its own grab.
class GLCaptureTest : public GLContextTest {
 protected:
  // Paints one flat colour that ScreenPixel never yields for this screen, so a single pixel tells
  // whether GL or the capture's own grab made the frame.
  class Grabber : public plat::IScreenGrabber {
   public:
    bool Prepare(int, int) override { return true; }
    bool Grab(const Rect& r, std::uint8_t* frame, std::size_t stride) override {
      for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
          const std::uint32_t pixel = 0x00777777;
          // The frame begins at the rectangle's top left corner, so the offsets are taken relative
          // to r, with stride in bytes.
          std::memcpy(frame + std::size_t(y - r.top) * stride + std::size_t(x - r.left) * 4, &pixel, 4);
        }
      return true;
    }
    bool Alive() override { return true; }
    bool SharedMemory() const override { return true; }
  };

  std::unique_ptr<DesktopCapture> Make(bool vista) {
    DesktopCapture::Environment env;
    env.area = ThreeMonitors();
    env.openGrabber = [] { return std::make_unique<Grabber>(); };
    env.openWindows = [] { return std::make_unique<testsupport::FakeWindowSystem>(); };
    env.openContext = [this, vista] { return std::make_shared<GLContext>(Options(vista)); };
    env.useOpenGl = true;
    auto capture = std::make_unique<DesktopCapture>(std::move(env));
    // The sink has to be in place before a test starts a share, because the lines about OpenGL
    // being initialized are expected from that start.
    capture->SetLogSink(sink_);
    return capture;
  }
  std::uint32_t Grab(DesktopCapture& capture) {
    ChangesList changes;
    EXPECT_TRUE(capture.CaptureFrame(capture.GetSharedRect(), changes));
    return frames_.Pixel(capture.GetSharedRect(), 3, 3);
  }

  testsupport::SessionFrames frames_;
};

TEST_F(GLCaptureTest, FromVistaOnTheCaptureSaysOpenGlIsNotInitializedAndGrabsItself) {
  auto capture = Make(true);
  frames_.Start(*capture, IGUI::MONITOR_FIRST);
  EXPECT_EQ(sink_->lines.back(), "0 OpenGL not initialized");
  EXPECT_FALSE(capture->UsesContext());
  EXPECT_EQ(Grab(*capture), 0x00777777U);
  // Zero reads show that OpenGL was not tried and then given up, but left out from the beginning.
  EXPECT_EQ(gl_.readBuffers, 0);
}

TEST_F(GLCaptureTest, ASlowReadFallsBackToTheCapturesGrabUntilTheShareChanges) {
  auto capture = Make(false);
  frames_.Start(*capture, IGUI::MONITOR_FIRST);
  EXPECT_EQ(sink_->lines.back(), "0 OpenGL initialized");
  EXPECT_EQ(Grab(*capture), ScreenPixel(3, 3));
  gl_.readBufferMs = 51;
  EXPECT_EQ(Grab(*capture), 0x00777777U);
  EXPECT_FALSE(capture->UsesContext());
  EXPECT_EQ(Grab(*capture), 0x00777777U);
  // The two reads are the fast one and the slow one. The third grab made none, so the capture
  // stays with its own grab and the error is logged once.
  EXPECT_EQ(gl_.readBuffers, 2);
  EXPECT_EQ(std::count(sink_->lines.begin(), sink_->lines.end(), "2 GLContext::grab error glReadBuffer to slow"), 1);
  // A new share tries OpenGL again.
  gl_.readBufferMs = 0;
  // Starting again is what brings OpenGL back; a faster clock alone would not, since the capture
  // has already let go of the context.
  frames_.Start(*capture, IGUI::MONITOR_FIRST);
  EXPECT_TRUE(capture->UsesContext());
  EXPECT_EQ(Grab(*capture), ScreenPixel(3, 3));
}

}  // namespace
