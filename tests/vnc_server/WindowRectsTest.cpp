/*
 * Checks how rectangles are cut into pieces and how a window's visible geometry is worked out, in
 * three settings: bare piece lists, a fake window system that can lose a window mid-call, and a
 * real X server with test clients. Rectangles read left, top, right, bottom. Piece lists treat
 * right and bottom as exclusive, while GetWindowRectEx on the X server gives inclusive edges, so
 * expected values differ by one between the two.
 */
#include "vnc_server/WindowRects.h"

#include <ostream>
#include <gtest/gtest.h>

#include "FakeScreen.h"
#include "support/LogCapture.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace {

using plat::Rect;
using testsupport::XTestClient;
using testsupport::XvfbServer;

// A piece that was cut stays in the list with a nonzero mark, so the surviving area is only what
// this filter keeps, in list order.
std::vector<Rect> Uncut(const RectPieceList& list) {
  std::vector<Rect> out;
  for (const auto& piece : list)
    if (piece.cut == 0) out.push_back(piece.rect);
  return out;
}

// One piece and one rectangle to take out of it. isCut tells whether the original piece ends up
// marked as cut, which also holds when nothing of it remains.
struct SubtractionCase {
  const char* name;
  Rect piece;
  Rect cut;
  bool isCut;
  std::vector<Rect> remainders;  // uncut pieces in list order afterwards
};

// Case names in test output, not byte dumps.
void PrintTo(const SubtractionCase& row, std::ostream* out) { *out << row.name; }

class SubtractionTest : public ::testing::TestWithParam<SubtractionCase> {};

TEST_P(SubtractionTest, RemaindersGoToTheFrontInTheirOrder) {
  const auto& c = GetParam();
  RectPieceList list{RectPiece{c.piece, 0, 1}};
  SubtractFromPieces(c.cut, list);
  // Remainders are put at the front, so the last entry is still the original piece.
  EXPECT_EQ(list.back().cut, c.isCut ? 1 : 0);
  EXPECT_EQ(Uncut(list), c.remainders);
  for (const auto& piece : list) EXPECT_EQ(piece.own, 1) << "remainders inherit own";
}

// In HoleInTheMiddle the top and bottom strips take the full width and the side strips only the
// height from 30 to 60, so nothing overlaps: 3000 + 4000 + 600 + 1500 = 9100, the 10000 of the
// piece less the hole's 900. NotTouching shares only the exclusive edge at 100, and EmptyCut has
// no width; neither marks the piece. OverTheLeftEdge starts at -10, so there is no left strip.
INSTANTIATE_TEST_SUITE_P(
    Pieces, SubtractionTest,
    ::testing::Values(
        // Inserted top, bottom, left, right, each at the front: the list
        // reads right, left, bottom, top.
        SubtractionCase{"HoleInTheMiddle", {0, 0, 100, 100}, {20, 30, 50, 60}, true,
                        {{50, 30, 100, 60}, {0, 30, 20, 60}, {0, 60, 100, 100}, {0, 0, 100, 30}}},
        SubtractionCase{"NotTouching", {0, 0, 100, 100}, {100, 0, 200, 100}, false, {{0, 0, 100, 100}}},
        SubtractionCase{"Covering", {10, 10, 20, 20}, {0, 0, 100, 100}, true, {}},
        SubtractionCase{"OverTheLeftEdge", {0, 0, 100, 100}, {-10, 40, 30, 60}, true,
                        {{30, 40, 100, 60}, {0, 60, 100, 100}, {0, 0, 100, 40}}},
        SubtractionCase{"EmptyCut", {0, 0, 100, 100}, {50, 50, 50, 60}, false, {{0, 0, 100, 100}}}),
    [](const ::testing::TestParamInfo<SubtractionCase>& info) { return info.param.name; });

TEST(SubtractFromPiecesTest, APassDoesNotCutItsOwnRemainders) {
  RectPieceList list{RectPiece{{0, 0, 100, 100}, 0, 0}, RectPiece{{200, 0, 300, 100}, 0, 0}};
  // The cut spans 50 to 250 and hits both pieces. The first leaves 0 to 50, the second 250 to 300,
  // and the later remainder goes in ahead of the earlier one.
  SubtractFromPieces(Rect{50, 0, 250, 100}, list);
  EXPECT_EQ(Uncut(list), (std::vector<Rect>{{250, 0, 300, 100}, {0, 0, 50, 100}}));
}

TEST(GetWindowRectExTest, AWindowVanishingMidWalkFallsBackToThePlainRectangle) {
  testsupport::FakeWindowSystem windows;
  windows.Add(10, {0, 0, 50, 50});
  windows.Add(11, {5, 5, 500, 500});
  windows.Add(12, {100, 100, 901, 701});
  // Window 11 is erased while 10 is being checked, so the search is already under way when it
  // disappears. The call must still succeed, with window 12's own rectangle.
  windows.onIsWindow = [&](plat::ui::WindowId w) {
    if (w == 10) windows.windows.erase(11);
  };
  testsupport::LogCapture log;
  Rect r;
  EXPECT_TRUE(GetWindowRectEx(windows, 12, r));
  EXPECT_EQ(r, (Rect{100, 100, 901, 701}));
  EXPECT_TRUE(log.handler().Contains("z-order search failed: window has been destroyed"));
}

TEST(GetWindowRectExTest, AGoneWindowGivesFalseAndNothing) {
  testsupport::FakeWindowSystem windows;
  testsupport::LogCapture log;
  // Filled beforehand, so the test sees that a failed call resets the rectangle instead of leaving
  // the old values.
  Rect r{1, 2, 3, 4};
  EXPECT_FALSE(GetWindowRectEx(windows, 99, r));
  EXPECT_EQ(r, Rect{});
  EXPECT_TRUE(log.handler().Contains("GetWindowRectEx: GetWindowRect failed in catch handler"));
}

class WindowRectsOnXTest : public ::testing::Test {
 protected:
  explicit WindowRectsOnXTest(bool windowManager = false)
      : server_(XvfbServer::Options{3840, 1080, 24, windowManager}) {}
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    client_ = std::make_unique<XTestClient>(server_.display());
    windows_ = plat::WindowSystem::Open(server_.display());
    ASSERT_TRUE(client_->ok());
    ASSERT_TRUE(windows_);
  }
  // Uses EXPECT because gtest's ASSERT macros can't return from a function that has a result; a
  // failed map is recorded and the test goes on.
  XTestClient::Window Shown(XTestClient& client, const XTestClient::Box& box, bool popup = false) {
    const auto window = client.Create(box, popup);
    EXPECT_TRUE(client.Map(window));
    return window;
  }

  // Members are destroyed in reverse order, so the server outlives the client and the window
  // system that use its display.
  XvfbServer server_;
  std::unique_ptr<XTestClient> client_;
  std::unique_ptr<plat::WindowSystem> windows_;
};

TEST_F(WindowRectsOnXTest, APlainWindowGivesItsRectangleWithInclusiveEdges) {
  const auto window = Shown(*client_, {100, 100, 801, 601});
  Rect r;
  ASSERT_TRUE(GetWindowRectEx(*windows_, window, r));
  // Boxes are given as position and size: 100 + 801 - 1 = 900 and 100 + 601 - 1 = 700.
  EXPECT_EQ(r, (Rect{100, 100, 900, 700}));
}

TEST_F(WindowRectsOnXTest, APopupOfTheSameClientAboveWidensTheRectangleAnotherClientsDoesNot) {
  Shown(*client_, {0, 900, 10, 10});  // the same client's, but below
  const auto window = Shown(*client_, {100, 100, 801, 601});
  XTestClient other(server_.display());
  Shown(other, {50, 50, 2000, 900});  // another client's, covering it
  Rect r;
  ASSERT_TRUE(GetWindowRectEx(*windows_, window, r));
  EXPECT_EQ(r, (Rect{100, 100, 900, 700}));
  const auto menu = Shown(*client_, {850, 650, 200, 100}, true);  // sticks out at the bottom right
  ASSERT_TRUE(GetWindowRectEx(*windows_, window, r));
  // The menu ends at 850 + 200 - 1 = 1049 and 650 + 100 - 1 = 749; left and top stay the window's
  // own.
  EXPECT_EQ(r, (Rect{100, 100, 1049, 749}));
  std::vector<plat::ui::WindowId> own;
  ASSERT_TRUE(GetTreadWindows(*windows_, window, own));
  EXPECT_NE(std::find(own.begin(), own.end(), menu), own.end());
  EXPECT_EQ(std::find(own.begin(), own.end(), windows_->DesktopWindow()), own.end());
}

TEST_F(WindowRectsOnXTest, AShapedWindowGivesItsTwoRectanglesMoved) {
  const auto window = Shown(*client_, {200, 300, 100, 100});
  client_->Shape(window, {{0, 0, 40, 100}, {60, 0, 40, 100}});
  RectPieceList pieces;
  GetWindowRegionRects(*windows_, window, pieces);
  std::vector<Rect> rects = Uncut(pieces);
  // Sorted by left edge so that the test does not depend on the order of the pieces.
  std::sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) { return a.left < b.left; });
  // The shape is relative to the window, so its origin (200, 300) is added: 60 to 100 becomes 260
  // to 300.
  EXPECT_EQ(rects, (std::vector<Rect>{{200, 300, 240, 400}, {260, 300, 300, 400}}));
}

TEST_F(WindowRectsOnXTest, NoWindowHasNoThreadWindows) {
  std::vector<plat::ui::WindowId> own;
  EXPECT_FALSE(GetTreadWindows(*windows_, 0x7ff00001, own));
  EXPECT_TRUE(own.empty());
}

// Iconifying is a request that a window manager carries out, so these tests need a server started
// with one.
class ManagedWindowRectsTest : public WindowRectsOnXTest {
 protected:
  ManagedWindowRectsTest() : WindowRectsOnXTest(true) {}
};

TEST_F(ManagedWindowRectsTest, AnIconifiedWindowCoversNothing) {
  const auto window = Shown(*client_, {200, 300, 100, 100});
  ASSERT_TRUE(client_->Iconify(window));
  RectPieceList pieces;
  GetWindowRegionRects(*windows_, window, pieces);
  // The list itself must be empty, not merely hold pieces marked as cut.
  EXPECT_TRUE(pieces.empty());
}

}  // namespace
