// The pointer of a private Xvfb, moved and re-shaped by a second client the
// way a user's mouse (XTest) or another program (a warp, a new cursor) would.
#include "platform/CursorSource.h"

#include <gtest/gtest.h>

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
    source_ = CursorSource::Open(server_->display());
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
  std::unique_ptr<CursorSource> source_;
};

// Each read asks: a warp by another program reaches no client as an event,
// yet a poll must show it as it shows a move by hand.
TEST_F(CursorSourceTest, EachReadSeesWherePointerIsNowAfterAMoveByHandOrAWarp) {
  MoveByHand(10, 20);
  EXPECT_EQ(Position(), (Point{10, 20}));
  XWarpPointer(other_, None, DefaultRootWindow(other_), 0, 0, 0, 0, 400, 300);
  XSync(other_, False);
  EXPECT_EQ(Position(), (Point{400, 300}));
  MoveByHand(401, 300);
  EXPECT_EQ(Position(), (Point{401, 300}));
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
