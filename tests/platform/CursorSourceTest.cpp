// The pointer of a private Xvfb, moved and re-shaped by a second client the
// way a user's mouse (XTest) or another program (a warp, a new cursor) would.
#include "platform/CursorSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/BoundedWait.h"
#include "support/XvfbServer.h"

// After the project's headers: Xlib's macros would meet their names.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>

namespace {

using plat::CursorImage;
using plat::CursorSource;
using plat::Point;
using testsupport::Eventually;
using testsupport::XvfbServer;

class CursorSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    XvfbServer::Options options;
    options.width = 640;
    options.height = 480;
    server_ = std::make_unique<XvfbServer>(options);
    ASSERT_TRUE(server_->ok()) << server_->error();
    other_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(other_, nullptr);
    source_ = CursorSource::Open(server_->display(), [this] { return now_; });
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override {
    source_.reset();
    if (other_ != nullptr) XCloseDisplay(other_);
  }

  Point Position() {
    Point p;
    EXPECT_TRUE(source_->Position(p));
    return p;
  }
  void MoveByHand(int x, int y) {
    XTestFakeMotionEvent(other_, 0, x, y, CurrentTime);
    XSync(other_, False);
  }

  std::unique_ptr<XvfbServer> server_;
  Display* other_ = nullptr;
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(100)};
  std::unique_ptr<CursorSource> source_;
};

TEST_F(CursorSourceTest, AStillPointerIsNotAskedForAgainAndAMovedOneIsSeen) {
  MoveByHand(10, 20);
  ASSERT_TRUE(Eventually([&] { return Position() == Point{10, 20}; }));
  const std::uint64_t asked = source_->RequestsSent();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Position(), (Point{10, 20}));
  EXPECT_EQ(source_->RequestsSent(), asked) << "a still pointer costs no request";

  MoveByHand(300, 200);
  EXPECT_TRUE(Eventually([&] { return Position() == Point{300, 200}; }));
  MoveByHand(301, 200);
  EXPECT_TRUE(Eventually([&] { return Position() == Point{301, 200}; }));
}

TEST_F(CursorSourceTest, AMoveWhileAnotherProgramGrabsThePointerIsSeen) {
  // A window of another program under the pointer takes a button press: the
  // press grabs the pointer for it until the release (a drag).
  XSetWindowAttributes attributes{};
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  const Window window = XCreateWindow(other_, DefaultRootWindow(other_), 0, 0, 400, 400, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWEventMask, &attributes);
  XMapWindow(other_, window);
  MoveByHand(100, 100);
  ASSERT_TRUE(Eventually([&] { return Position() == Point{100, 100}; }));
  XTestFakeButtonEvent(other_, 1, True, CurrentTime);
  XSync(other_, False);
  Display* third = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(XGrabPointer(third, DefaultRootWindow(third), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                         CurrentTime),
            AlreadyGrabbed);
  XCloseDisplay(third);
  MoveByHand(150, 120);
  EXPECT_TRUE(Eventually([&] { return Position() == Point{150, 120}; }));
  XTestFakeButtonEvent(other_, 1, False, CurrentTime);
  XSync(other_, False);
  XDestroyWindow(other_, window);
}

TEST_F(CursorSourceTest, AMoveWithoutAMotionEventIsSeenWithinTheRefreshPeriod) {
  MoveByHand(50, 60);
  ASSERT_TRUE(Eventually([&] { return Position() == Point{50, 60}; }));
  const auto askedAt = now_;
  // A warp by another program reaches no client as raw motion.
  XWarpPointer(other_, None, DefaultRootWindow(other_), 0, 0, 0, 0, 400, 300);
  XSync(other_, False);
  now_ = askedAt + CursorSource::kPositionRefresh - std::chrono::milliseconds(1);
  EXPECT_EQ(Position(), (Point{50, 60}));
  now_ = askedAt + CursorSource::kPositionRefresh;
  EXPECT_EQ(Position(), (Point{400, 300}));
  // A clock that went back asks too.
  const std::uint64_t asked = source_->RequestsSent();
  now_ = askedAt;
  EXPECT_EQ(Position(), (Point{400, 300}));
  EXPECT_GT(source_->RequestsSent(), asked);
}

TEST_F(CursorSourceTest, AnUnchangedCursorIsNotFetchedAgainAndANewOneIs) {
  CursorImage first;
  ASSERT_TRUE(source_->Cursor(first));
  const std::uint64_t asked = source_->RequestsSent();
  CursorImage again;
  ASSERT_TRUE(source_->Cursor(again));
  EXPECT_EQ(source_->RequestsSent(), asked) << "an unchanged cursor costs no request";
  EXPECT_EQ(again.pixels, first.pixels);
  EXPECT_EQ(again.width, first.width);
  EXPECT_EQ(again.hotX, first.hotX);

  // The root's cursor shows wherever no window sets one of its own.
  const ::Cursor watch = XCreateFontCursor(other_, XC_watch);
  XDefineCursor(other_, DefaultRootWindow(other_), watch);
  XSync(other_, False);
  CursorImage changed;
  EXPECT_TRUE(Eventually([&] { return source_->Cursor(changed) && changed.pixels != first.pixels; }));
  const std::uint64_t afterChange = source_->RequestsSent();
  CursorImage still;
  ASSERT_TRUE(source_->Cursor(still));
  EXPECT_EQ(still.pixels, changed.pixels);
  EXPECT_EQ(source_->RequestsSent(), afterChange);
  XFreeCursor(other_, watch);
}

}  // namespace
