/*
 * Drives DesktopCapture against a screen, cursor, window system and clock that live in the test
 * and reach it as factories in its Environment. The fixture owns that state and the fakes refer
 * back to it, so a test changes pixels, windows or the tick and sees the effect at its next call
 * on the capture. The usual order is to make a capture, start it on a shared area, then grab
 * frames or read the cursor. Other tests cover failing initialisation, throttled cursor reads, the
 * paused picture, and wakes that race a wait on real threads.
 */
#include "vnc_server/DesktopCapture.h"

#include <ostream>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "FakeScreen.h"
#include "SessionFrames.h"
#include "controller/IRemoteLogger.h"
#include "platform/CursorSource.h"
#include "platform/ScreenGrabber.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "vnc_server/CursorShape.h"
#include "vnc_server/FramePainter.h"
#include "vnc_server/SharedArea.h"

namespace {

using plat::Rect;

// With the 64-pixel blocks the tests set, this screen is a grid of 8 by 4 whole blocks.
constexpr int kScreenWidth = 512;
constexpr int kScreenHeight = 256;

// The screen's pixels, 0x00RRGGBB.
struct FakePixels {
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(kScreenWidth * kScreenHeight, 0);
  // Right and bottom are exclusive, and nothing is clipped: the rectangle must lie within the
  // screen.
  void Fill(const Rect& r, std::uint32_t colour) {
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) pixels[y * kScreenWidth + x] = colour;
  }
};

// Copies from the fixture's pixels at the time of each grab, so drawing between two grabs shows up
// as a change. With prepares false the grabber exists but cannot be set up, a different failure
// from having no grabber.
class FakeGrabber : public plat::IScreenGrabber {
 public:
  FakeGrabber(FakePixels& screen, bool prepares) : screen_(screen), prepares_(prepares) {}
  bool Prepare(int, int) override { return prepares_; }
  bool Grab(const Rect& r, std::uint8_t* frame, std::size_t stride) override {
    for (int y = r.top; y < r.bottom; ++y) {
      // The rectangle's top left corner lands at the start of the frame. Target rows step by
      // stride, in bytes, while source rows step by the full screen width, in pixels.
      std::memcpy(frame + std::size_t(y - r.top) * stride, &screen_.pixels[y * kScreenWidth + r.left],
                  std::size_t(r.Width()) * 4);
    }
    return true;
  }
  bool Alive() override { return true; }
  bool SharedMemory() const override { return true; }

 private:
  FakePixels& screen_;
  bool prepares_;
};

// The state is kept apart from the source because the capture owns the source it opens. The test
// can go on changing the image and counting reads through the State it holds.
struct FakeCursor : plat::ICursorSource {
  struct State {
    bool ok = true;
    plat::CursorImage image;
    plat::Point position;
    int shapeReads = 0;
    int positionReads = 0;
  };
  explicit FakeCursor(State& s) : state(s) {}
  bool Cursor(plat::CursorImage& out, int* error) override {
    ++state.shapeReads;
    // The 7 has to come out again in the log line that the test of the missing cursor looks for.
    if (error != nullptr) *error = state.ok ? 0 : 7;
    if (state.ok) out = state.image;
    return state.ok;
  }
  bool Position(plat::Point& out, int* error) override {
    ++state.positionReads;
    if (error != nullptr) *error = state.ok ? 0 : 7;
    // The position is written even on failure, whereas Cursor leaves its output untouched then.
    out = state.position;
    return state.ok;
  }
  bool Alive() override { return true; }
  State& state;
};

// Keeps lines in order of arrival, so back() is the latest one; several tests rely on that.
struct RecordingSink : IRemoteLogger {
  void Log(pl_log_severity severity, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(severity, text);
  }
  std::mutex mutex;
  std::vector<std::pair<pl_log_severity, std::string>> lines;
};

plat::CursorImage SolidCursor(int width, int height, std::uint32_t argb) {
  plat::CursorImage image;
  image.width = width;
  image.height = height;
  // The two hot spot coordinates differ, so swapping them would be noticed.
  image.hotX = 1;
  image.hotY = 2;
  image.pixels.assign(std::size_t(width) * height, argb);
  return image;
}

class DesktopCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { cursor_.image = SolidCursor(16, 16, 0xFF00FF00); }

  // Builds a capture whose factories open new objects over the fixture's state. opens false makes
  // the grabber factory return null; prepares false makes its Prepare fail. The lambdas hold this,
  // so the capture must not outlive the fixture; as a local of the test body it does not.
  std::unique_ptr<DesktopCapture> Make(bool opens = true, bool prepares = true) {
    DesktopCapture::Environment env;
    const Rect screen{0, 0, kScreenWidth, kScreenHeight};
    // screen is captured by value because the factory may run after Make has returned.
    env.area = std::make_shared<SharedArea>(
        [screen]() -> std::unique_ptr<plat::IScreenSource> {
          return std::make_unique<testsupport::FakeScreenSource>(screen, std::vector<Rect>{screen});
        },
        [this]() -> std::unique_ptr<plat::IWindowSystem> { return std::make_unique<Windows>(windows_); });
    env.openGrabber = [this, opens, prepares]() -> std::unique_ptr<plat::IScreenGrabber> {
      if (!opens) return nullptr;
      return std::make_unique<FakeGrabber>(screen_, prepares);
    };
    env.openWindows = [this]() -> std::unique_ptr<plat::IWindowSystem> { return std::make_unique<Windows>(windows_); };
    env.openCursor = [this]() -> std::unique_ptr<plat::ICursorSource> { return std::make_unique<FakeCursor>(cursor_); };
    // Read through this at each call, so adding to tick_ is how a test lets time pass.
    env.tick = [this] { return tick_; };
    auto capture = std::make_unique<DesktopCapture>(std::move(env));
    // Set before anything is initialised, so that the lines logged by Initialize are recorded too.
    capture->SetLogSink(sink_);
    return capture;
  }

  void Start(DesktopCapture& capture, IGUI::SharedArea kind = IGUI::MONITOR_FIRST, plat::ui::WindowId window = 0) {
    frames_.Start(capture, kind, window);
  }
  std::uint32_t FramePixel(const CaptureRect& rect, int x, int y) const { return frames_.Pixel(rect, x, y); }

  // The window system the test arranges, shared by every connection.
  struct Windows : testsupport::FakeWindowSystem {
    // The factory must give away an object of its own, while the test keeps arranging windows_;
    // this forwarder joins the two. A query not forwarded would be answered by this object's own
    // base, which knows none of the windows added to windows_.
    explicit Windows(testsupport::FakeWindowSystem& shared) : shared(shared) {}
    bool IsWindow(WindowId w) override { return shared.IsWindow(w); }
    bool IsTopLevel(WindowId w) override { return shared.IsTopLevel(w); }
    bool HasVisibleStyle(WindowId w) override { return shared.HasVisibleStyle(w); }
    bool IsVisible(WindowId w) override { return shared.IsVisible(w); }
    bool IsIconic(WindowId w) override { return shared.IsIconic(w); }
    bool GetWindowRect(WindowId w, Rect& out) override { return shared.GetWindowRect(w, out); }
    int GetRegionRects(WindowId w, std::vector<Rect>& out) override { return shared.GetRegionRects(w, out); }
    WindowId TopSibling(WindowId w) override { return shared.TopSibling(w); }
    WindowId Lower(WindowId w, int& e) override { return shared.Lower(w, e); }
    WindowId Higher(WindowId w, int& e) override { return shared.Higher(w, e); }
    bool GetClientRect(WindowId w, Rect& out) override { return shared.GetClientRect(w, out); }
    bool ClientToScreen(WindowId w, plat::Point& p) override { return shared.ClientToScreen(w, p); }
    plat::ThreadId WindowThread(WindowId w) override { return shared.WindowThread(w); }
    plat::ProcessId WindowProcess(WindowId w) override { return shared.WindowProcess(w); }
    std::vector<WindowId> ThreadWindows(plat::ThreadId t) override { return shared.ThreadWindows(t); }
    WindowId DesktopWindow() override { return shared.DesktopWindow(); }
    testsupport::FakeWindowSystem& shared;
  };

  testsupport::LogCapture log_;
  FakePixels screen_;
  testsupport::FakeWindowSystem windows_;
  FakeCursor::State cursor_;
  std::uint32_t tick_ = 1000000;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  testsupport::SessionFrames frames_;
};

// Sharing and Initialize both succeed, which leaves the missing buffers as the reason for the
// first refusal. After Release a grab has to fail as well.
TEST_F(DesktopCaptureTest, CaptureFrameBeforeTheFirstSetBuffersFails) {
  auto capture = Make();
  ASSERT_EQ(capture->InitializeSharedArrea(0, IGUI::MONITOR_FIRST), IDesktopCapture::uas_ok);
  ASSERT_TRUE(capture->Initialize());
  ChangesList changes;
  EXPECT_FALSE(capture->CaptureFrame(capture->GetSharedRect(), changes));
  EXPECT_TRUE(changes.empty());
  capture->Release();
  EXPECT_FALSE(capture->CaptureFrame(capture->GetSharedRect(), changes));
}

TEST_F(DesktopCaptureTest, AGrabIsTheScreenAndItsChangesAreTheChangedBlocks) {
  auto capture = Make();
  capture->SetBlockSize(64);
  Start(*capture);
  const CaptureRect rect = capture->GetSharedRect();
  ASSERT_EQ(rect.width, kScreenWidth);
  ASSERT_EQ(rect.height, kScreenHeight);
  // Columns 70 to 79 and rows 10 to 19 lie inside the block at (64, 0), so a hundred changed
  // pixels give one change.
  screen_.Fill(Rect{70, 10, 80, 20}, 0x123456);
  // The last element is pixel (511, 255), in the bottom right block: 7 * 64 = 448 and 3 * 64 =
  // 192.
  screen_.pixels[kScreenWidth * kScreenHeight - 1] = 0x00FF00;
  ChangesList changes;
  ASSERT_TRUE(capture->CaptureFrame(rect, changes));
  EXPECT_EQ(FramePixel(rect, 75, 15), 0x123456u);
  EXPECT_EQ(FramePixel(rect, 0, 0), 0u);
  EXPECT_EQ(FramePixel(rect, kScreenWidth - 1, kScreenHeight - 1), 0x00FF00u);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].x, 64);
  EXPECT_EQ(changes[0].y, 0);
  EXPECT_EQ(changes[1].x, 448);
  EXPECT_EQ(changes[1].y, 192);
  EXPECT_TRUE(capture->IsFewChanges());
}

// WithParamInterface adds the parameter to a fixture that is already a Test; TestWithParam would
// bring in a second Test base.
class FewChangesTest : public DesktopCaptureTest, public ::testing::WithParamInterface<int> {};

TEST_P(FewChangesTest, SixChangedBlocksAreFewAndSevenAreNot) {
  auto capture = Make();
  capture->SetBlockSize(64);
  Start(*capture);
  const int blocks = GetParam();
  // Blocks on a diagonal-free pattern: every other block of band 0, then
  // band 2.
  for (int i = 0; i < blocks; ++i) {
    // Four blocks go in a row at x = 0, 128, 256 and 384, and the rest start again at y = 128. One
    // unchanged block lies between neighbours, so no two changes touch and the list has exactly
    // one entry per block.
    const int x = (i % 4) * 128;
    const int y = (i / 4) * 128;
    // A single pixel, one step inside the block, is enough to make the whole block count as
    // changed.
    screen_.Fill(Rect{x + 1, y + 1, x + 2, y + 2}, 0xFFFFFF);
  }
  ChangesList changes;
  ASSERT_TRUE(capture->CaptureFrame(capture->GetSharedRect(), changes));
  EXPECT_EQ(changes.size(), std::size_t(blocks));
  // The limit is inclusive: 6 is still few and 7 is not. No change at all counts as few too.
  EXPECT_EQ(capture->IsFewChanges(), blocks <= 6);
}

INSTANTIATE_TEST_SUITE_P(Blocks, FewChangesTest, ::testing::Values(0, 6, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Blocks";
                         });

TEST_F(DesktopCaptureTest, ARectangleLargerThanTheFrameIsRefused) {
  auto capture = Make();
  Start(*capture);
  CaptureRect rect = capture->GetSharedRect();
  // One row more than the 256 the frame was made for. The cast is there because the addition
  // yields an int.
  rect.height = static_cast<std::uint16_t>(rect.height + 1);
  ChangesList changes;
  EXPECT_FALSE(capture->CaptureFrame(rect, changes));
}

// Each row makes one step of initialisation fail. The reason is the tail of the line that the
// capture logs for that step.
struct InitFailure {
  const char* name;
  bool opens;
  bool prepares;
  bool shareFails;
  const char* reason;
};

// Case names in test output, not byte dumps.
void PrintTo(const InitFailure& row, std::ostream* out) { *out << row.name; }

class InitializeFailureTest : public DesktopCaptureTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitializeFailureTest, LogsItsReasonAndLeavesNoFrame) {
  const InitFailure& f = GetParam();
  auto capture = Make(f.opens, f.prepares);
  if (f.shareFails) {
    // A monitor the screen does not have.
    EXPECT_EQ(capture->InitializeSharedArrea(0, static_cast<IGUI::SharedArea>(5)), IDesktopCapture::uas_failed);
  } else {
    ASSERT_EQ(capture->InitializeSharedArrea(0, IGUI::MONITOR_FIRST), IDesktopCapture::uas_ok);
  }
  EXPECT_FALSE(capture->Initialize());
  // Checked before back(), which is undefined on an empty vector.
  ASSERT_FALSE(sink_->lines.empty());
  EXPECT_EQ(sink_->lines.back().first, IRemoteLogger::ERROR);
  EXPECT_EQ(sink_->lines.back().second, std::string(" DesktopCapture::Initialize Failed: ") + f.reason);
  // The slot itself can still be asked for and read; it is the frame pointer in it that must be
  // null.
  EXPECT_EQ(*capture->GetCurrentBufferSlot(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InitializeFailureTest,
    ::testing::Values(InitFailure{"NoShare", true, true, true, "shared area not initalized"},
                      InitFailure{"NoConnection", false, true, false, "CreateCompatibleDC"},
                      InitFailure{"NoPicture", true, false, false, "CreateCompatibleBitmap"}),
    [](const ::testing::TestParamInfo<InitFailure>& info) { return info.param.name; });

TEST_F(DesktopCaptureTest, InitializeSaysWhetherTheOtherReaderIsUsed) {
  auto capture = Make();
  Start(*capture);
  ASSERT_FALSE(sink_->lines.empty());
  // This has to be the last line of the start, so logging anything to the sink after it would fail
  // here.
  EXPECT_EQ(sink_->lines.back(), std::make_pair(IRemoteLogger::INFO, std::string("OpenGL not initialized")));
  EXPECT_FALSE(capture->UsesContext());
}

TEST_F(DesktopCaptureTest, WhilePausedTheFrameIsThePausedPicture) {
  auto capture = Make();
  // Paused before the start, so the shared rectangle takes the size of the picture, 800 by 500,
  // and not that of the 512 by 256 screen.
  capture->SetPaused(true);
  Start(*capture);
  const CaptureRect rect = capture->GetSharedRect();
  ASSERT_EQ(rect.width, 800);
  ASSERT_EQ(rect.height, 500);
  auto picture = LoadPausedPicture();
  ASSERT_TRUE(picture);
  ChangesList changes;
  ASSERT_TRUE(capture->CaptureFrame(rect, changes));
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 800; ++x) {
      ASSERT_EQ(FramePixel(rect, x, y), picture->pixels[y * 800 + x]) << x << "," << y;
    }
  }
  // Shrunk to a smaller rectangle, every other pixel of every other row.
  const CaptureRect half{0, 0, 400, 250};
  ASSERT_TRUE(capture->CaptureFrame(half, changes));
  for (int y = 0; y < 250; ++y) {
    for (int x = 0; x < 400; ++x) {
      // Pixel (3, 5) of the small frame comes from (6, 10) of the picture, index 10 * 800 + 6 =
      // 8006.
      ASSERT_EQ(FramePixel(half, x, y), picture->pixels[(2 * y) * 800 + 2 * x]) << x << "," << y;
    }
  }
}

// A picture smaller than its rectangle is centred at its own size, with the background colour
// around it. Here the left margin is (6 - 2) / 2 = 2 and the top margin (5 - 2) / 2 = 1, rounded
// down.
TEST(DrawPictureTest, APictureIsNeverEnlarged) {
  FramePicture picture{2, 2, {0x010101, 0x020202, 0x030303, 0x040404}};
  // The filler differs from both the background and the picture, so a pixel that was never written
  // would be noticed.
  std::vector<std::uint8_t> frame(6 * 5 * 4, 0xEE);
  DrawPicture(picture, frame.data(), 6, 5, Rect{0, 0, 6, 5}, 0x222222);
  auto at = [&](int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, &frame[(y * 6 + x) * 4], 4);
    return v;
  };
  EXPECT_EQ(at(2, 1), 0x010101u);
  EXPECT_EQ(at(3, 1), 0x020202u);
  EXPECT_EQ(at(2, 2), 0x030303u);
  EXPECT_EQ(at(3, 2), 0x040404u);
  // Two opposite corners and three pixels right next to the picture, to catch one that is shifted
  // or stretched by a single pixel.
  for (auto p : {std::make_pair(0, 0), {1, 1}, {4, 1}, {2, 3}, {5, 4}}) EXPECT_EQ(at(p.first, p.second), 0x222222u);
}

TEST_F(DesktopCaptureTest, WhatCoversASharedWindowIsPaintedButItsOwnPopupIsNot) {
  // From the top: the shared program's popup, another program's window,
  // the shared window. Rectangles of windows lose their last row and
  // column.
  windows_.Add(13, Rect{150, 40, 201, 61}).thread = 1;
  // By that rule this window covers columns 100 to 299, the right half of the shared 200 by 200
  // area, and the popup columns 150 to 199 and rows 40 to 59 inside it. Equal thread numbers tie
  // the popup to the shared window.
  windows_.Add(12, Rect{100, 0, 301, 201}).thread = 2;
  windows_.Add(11, Rect{0, 0, 201, 201}).thread = 1;
  // The whole screen has one colour, so any 0x222222 in the frame was painted by the capture and
  // not grabbed.
  screen_.Fill(Rect{0, 0, kScreenWidth, kScreenHeight}, 0x0000FF);
  auto capture = Make();
  Start(*capture, IGUI::APPLICATION, 11);
  const CaptureRect rect = capture->GetSharedRect();
  ASSERT_EQ(rect.width, 200);
  ASSERT_EQ(rect.height, 200);
  ChangesList changes;
  ASSERT_TRUE(capture->CaptureFrame(rect, changes));
  EXPECT_EQ(FramePixel(rect, 50, 100), 0x0000FFu) << "the shared window's own part";
  EXPECT_EQ(FramePixel(rect, 150, 100), 0x222222u) << "under the other window";
  EXPECT_EQ(FramePixel(rect, 100, 0), 0x222222u);
  EXPECT_EQ(FramePixel(rect, 170, 50), 0x0000FFu) << "the popup above the other window";
  // Column 99 is the last one left of the other window and column 100, checked above, the first
  // one under it: together they pin the edge to the pixel.
  EXPECT_EQ(FramePixel(rect, 99, 100), 0x0000FFu);
}

// Walks the clock across the limit: 749 ticks after a read the next one is skipped, at 750 it
// takes place. The result is true only when a read finds a new shape or is forced, so the read
// counter is what tells a skipped read from an unchanged one.
TEST_F(DesktopCaptureTest, CursorShapeReadsAreThrottledUnlessForced) {
  auto capture = Make();
  Start(*capture);
  EXPECT_TRUE(capture->GetCursorShape()) << "the first read after Initialize is forced";
  EXPECT_EQ(cursor_.shapeReads, 1);
  tick_ += 749;
  EXPECT_FALSE(capture->GetCursorShape());
  EXPECT_EQ(cursor_.shapeReads, 1) << "throttled without a read";
  tick_ += 1;
  EXPECT_FALSE(capture->GetCursorShape()) << "read, but unchanged";
  EXPECT_EQ(cursor_.shapeReads, 2);
  EXPECT_TRUE(log_.handler().Contains("GetCursorShape(): Returning false. Cursor have not changed"));
  cursor_.image = SolidCursor(16, 16, 0xFFFF0000);
  tick_ += 750;
  EXPECT_TRUE(capture->GetCursorShape());
  const std::uint8_t* shape = nullptr;
  int length = 0, width = 0, height = 0, hotX = 0, hotY = 0;
  ASSERT_TRUE(capture->GetCursorData(&shape, &length, &width, &height, &hotX, &hotY));
  // 1024 bytes of pixels and 32 of mask, 1056 in all.
  EXPECT_EQ(length, 16 * 16 * 4 + 16 * 2);
  EXPECT_EQ(width, 16);
  EXPECT_EQ(hotY, 2);
  // Byte 2 of a pixel is red, so this is the new red cursor and not the green one before it.
  EXPECT_EQ(shape[2], 0xFF);
  // Pausing clears the force, resuming sets it: the same shape counts as
  // new at once.
  capture->SetPaused(true);
  capture->SetPaused(false);
  // Neither the clock nor the image has moved since the last read, so only the force can make this
  // true.
  EXPECT_TRUE(capture->GetCursorShape());
}

// The capture is never started: cursor shapes can be read without a shared area. Before the first
// read there is no shape to hand out, so GetCursorData fails; after a failed read there is one,
// because the built-in arrow steps in.
TEST_F(DesktopCaptureTest, WithoutACursorFromTheServerTheArrowIsTaken) {
  auto capture = Make();
  const std::uint8_t* shape = nullptr;
  int length = 0, width = 0, height = 0;
  EXPECT_FALSE(capture->GetCursorData(&shape, &length, &width, &height, nullptr, nullptr));
  EXPECT_TRUE(log_.handler().Contains("Failed to capture cursor shape. m_cursor_buff == 0."));
  cursor_.ok = false;
  EXPECT_TRUE(capture->GetCursorShape());
  EXPECT_TRUE(log_.handler().Contains("Failed to capture cursor shape. Windows error code 7 from GetCursorInfo."));
  ASSERT_TRUE(capture->GetCursorData(&shape, &length, &width, &height, nullptr, nullptr));
  EXPECT_EQ(width, 12);
  EXPECT_EQ(height, 19);
  // 12 * 19 * 4 = 912 bytes of pixels and 19 mask rows of 2 bytes, 950 in all.
  EXPECT_EQ(std::size_t(length), CursorShapeLength(12, 19));
}

TEST_F(DesktopCaptureTest, PositionReadsAreThrottledAndCutTo16Bits) {
  auto capture = Make();
  // Monitor share of a screen whose area starts at 0: move the area by
  // sharing a window at (100, 0).
  windows_.Add(11, Rect{100, 0, 301, 101});
  Start(*capture, IGUI::APPLICATION, 11);
  cursor_.position = plat::Point{-5, 10};
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  EXPECT_TRUE(capture->CursorPositionChanded(&x, &y));
  // Positions are relative to the shared area: -5 - 100 = -105, which wraps to 65431 in 16 bits. A
  // pointer left of the area is therefore reported as a large number, not clamped to 0.
  EXPECT_EQ(x, static_cast<std::uint16_t>(-105));
  EXPECT_EQ(y, 10);
  // Positions have a shorter interval than shapes: 74 ticks are too few, 75 are enough.
  tick_ += 74;
  EXPECT_FALSE(capture->CursorPositionChanded(&x, &y));
  EXPECT_EQ(cursor_.positionReads, 1);
  tick_ += 1;
  EXPECT_FALSE(capture->CursorPositionChanded(&x, &y)) << "read, not moved";
  EXPECT_EQ(cursor_.positionReads, 2);
  cursor_.position = plat::Point{110, 20};
  tick_ += 75;
  EXPECT_TRUE(capture->CursorPositionChanded(&x, &y));
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 20);
}

TEST_F(DesktopCaptureTest, WakeCaptureEndsAWait) {
  auto capture = Make();
  // 2000000000 microseconds are over half an hour, so a prompt return can only come from the wake.
  auto waited = std::async(std::launch::async, [&] { capture->WaitForNextCapture(2000000000); });
  capture->WakeCapture();
  ASSERT_EQ(waited.wait_for(testsupport::kHangLimit), std::future_status::ready);
  // No wake follows these two, so zero and negative times must return by themselves or the test
  // would hang.
  capture->WaitForNextCapture(0);
  capture->WaitForNextCapture(-5);
}

// Whether the wake comes before the wait begins or during it, the wait ends.
TEST_F(DesktopCaptureTest, AWakeRacingTheWaitIsNeverLost) {
  auto capture = Make();
  // A wait a lost wake would leave hanging is woken again, so that the
  // failure ends.
  const auto ended = [&capture](std::future<void>& waited) {
    // The verdict is taken before the loop below starts waking, so a rescued wait still counts as
    // lost. The rescue is needed because the destructor of a future from std::async blocks until
    // its task has ended.
    const bool ready = waited.wait_for(testsupport::kHangLimit) == std::future_status::ready;
    while (waited.wait_for(std::chrono::seconds(0)) != std::future_status::ready) capture->WakeCapture();
    return ready;
  };
  // Nobody is waiting yet, so the capture has to remember this wake for the wait that comes next.
  capture->WakeCapture();
  std::future<void> first = std::async(std::launch::async, [&] { capture->WaitForNextCapture(2000000000); });
  ASSERT_TRUE(ended(first)) << "the wake came first";
  for (int round = 0; round < 500; ++round) {
    // A starting gate: both threads block on the shared future and are let go together, so which
    // of wake and wait comes first can differ from round to round.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto waker = std::async(std::launch::async, [&, start] {
      start.wait();
      capture->WakeCapture();
    });
    std::future<void> waited = std::async(std::launch::async, [&, start] {
      start.wait();
      capture->WaitForNextCapture(2000000000);
    });
    go.set_value();
    // Makes sure the wake has been given before the wait is judged.
    waker.get();
    ASSERT_TRUE(ended(waited)) << "round " << round;
  }
}

TEST_F(DesktopCaptureTest, KindTwelveKeepsTheShareButStillRecomputesIt) {
  auto capture = Make();
  ASSERT_EQ(capture->InitializeSharedArrea(0, IGUI::MONITOR_FIRST), IDesktopCapture::uas_ok);
  // This kind selects no new area: the monitor shared just before stays, and the width is still
  // 512.
  EXPECT_EQ(capture->InitializeSharedArrea(0, static_cast<IGUI::SharedArea>(12)), IDesktopCapture::uas_ok);
  EXPECT_EQ(capture->GetSharedRect().width, kScreenWidth);
  EXPECT_TRUE(log_.handler().Contains("InitializeSharedArrea Ok"));
}

}  // namespace
