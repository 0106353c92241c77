// What the tray GUI shows, read back from the screen with import: the open
// share menu with the current choice greyed while sharing, and the Shared
// Area frame, only its border drawn, with the window beneath visible inside.

#include <gtest/gtest.h>

#include <thread>

#include "gui/TrayGui.h"
#include "gui/TrayTestSupport.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"

namespace {

using traytest::TestWindow;

// This is TestWindow::colour (0xFF30A030) without its top byte, so a change there has to be made
// here too.
constexpr std::uint32_t kBelow = 0x30A030;
constexpr std::uint32_t kFrame = 0xFF69B4;
constexpr std::uint32_t kText = 0x1A1A1A;
// Grey lies 114 above kText in each channel (0x8C - 0x1A), far more than the tolerances of 30 and
// 20 used below, so a pixel is not counted as both.
constexpr std::uint32_t kGreyedText = 0x8C8C8C;

class TrayScreenshotTest : public xtest::XServerTest {
protected:
    TrayScreenshotTest() : XServerTest(xtest::WithOpenbox()) {}
    void TearDown() override {
        // Both members own windows on the test's X server. Left to the destructor, they would go
        // only after XServerTest::TearDown had run.
        gui_.reset();
        below_.reset();
        XServerTest::TearDown();
    }

    GUI& MakeGui() {
        gui_ = std::make_unique<GUI>(controller_, TrayServices{});
        return *gui_;
    }

    // Pixels of this colour in the rectangle.
    static int CountNear(const testsupport::RootScreenshot& shot, const plat::Rect& r, std::uint32_t colour, int tol) {
        int count = 0;
        // Right and bottom are exclusive, as in plat::Rect's use elsewhere here, and an empty
        // rectangle counts 0. Each match adds its bool as 1.
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) count += testsupport::NearRgb(shot.At(x, y), colour, tol);
        }
        return count;
    }

    std::shared_ptr<traytest::RecordingController> controller_ = std::make_shared<traytest::RecordingController>();
    std::unique_ptr<GUI> gui_;
    std::unique_ptr<TestWindow> below_;
    testsupport::TempDir dir_;
};

TEST_F(TrayScreenshotTest, SharedAreaFrameShowsOnlyItsBorder) {
    GUI& gui = MakeGui();
    const plat::ui::Size screen = plat::ui::ScreenSize();
    // Covering the whole screen gives every point inside and around the frame a known colour.
    below_ = std::make_unique<TestWindow>("Below", plat::Rect{0, 0, screen.w, screen.h});
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(below_->id); }));
    plat::ui::Message m;
    m.id = GUI::kMsgCommand;
    // The choice is sent as the menu's command, with no menu opened. The frame has to exist once
    // Send returns, as its rectangle is read next.
    m.wparam = sswtl::share_menu::kUserDefinedArea;
    plat::ui::Send(gui.GetMainWindow(), std::move(m));
    const plat::Rect r = plat::ui::WindowRect(gui.SharedAreaFrame());

    testsupport::RootScreenshot shot;
    // A grab can come before the frame is drawn, so new ones are taken until the left border has
    // its colour. The checks below read that last shot.
    ASSERT_TRUE(xtest::RunUntil([&] {
        return testsupport::GrabRoot(server_, dir_.File("frame.ppm"), shot) &&
               testsupport::NearRgb(shot.At(r.left + 2, r.top + r.Height() / 2), kFrame);
    }));
    const int midY = r.top + static_cast<int>(r.Height()) / 2, midX = r.left + static_cast<int>(r.Width()) / 2;
    // The border on every side, the window beneath inside and around it.
    EXPECT_TRUE(testsupport::NearRgb(shot.At(r.right - 3, midY), kFrame));
    // The far edges are exclusive: top + 2 and bottom - 3 are both the third pixel in from their
    // side.
    EXPECT_TRUE(testsupport::NearRgb(shot.At(midX, r.top + 2), kFrame));
    EXPECT_TRUE(testsupport::NearRgb(shot.At(midX, r.bottom - 3), kFrame));
    EXPECT_TRUE(testsupport::NearRgb(shot.At(midX, midY), kBelow));
    // The border covers left to left + kFrameBorder - 1, so this point lies just past its inner
    // edge.
    EXPECT_TRUE(testsupport::NearRgb(shot.At(r.left + GUI::kFrameBorder + 2, midY), kBelow));
    EXPECT_TRUE(testsupport::NearRgb(shot.At(r.left - 3, midY), kBelow));
}

TEST_F(TrayScreenshotTest, OpenMenuGreysTheCurrentChoiceWhileSharing) {
    ASSERT_TRUE(server_.SetThreeMonitorsInARow(0));
    GUI& gui = MakeGui();
    below_ = std::make_unique<TestWindow>("Bar", plat::Rect{0, 0, 300, 100});
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(below_->id); }));
    // Sharing has to be on and the area set before CurrentMenu is asked, as both decide whether
    // the first item is checked and greyed.
    gui.OnSharingEvent(IGUI::SHARING_STARTED);
    gui.SetSharedArea(static_cast<IGUI::SharedArea>(0), 0);
    const auto items = gui.CurrentMenu(false, false, false);
    ASSERT_EQ(traytest::TopTexts(items).front(), "Primary Monitor");
    ASSERT_TRUE(items.front().checked && items.front().grayed);

    testsupport::RootScreenshot shot;
    plat::Rect where;
    bool grabbed = false;
    // ShowShareMenu holds this thread until the menu ends, so another one takes the picture and
    // closes it. What it writes is read only after join.
    std::thread camera([&] {
        const auto menus = traytest::WaitForMenus(1);
        if (!menus.empty()) {
            where = plat::ui::WindowRect(menus[0]);
            grabbed = testsupport::GrabRoot(server_, dir_.File("menu.ppm"), shot);
        }
        // Escape is sent even when no menu was found, as the other thread may still be waiting in
        // ShowShareMenu.
        server_.Run(xtest::XdotoolKeys("Escape"));
        plat::ui::CloseThreadDisplay();
    });
    gui.ShowShareMenu(400, 300, below_->id);
    camera.join();
    ASSERT_TRUE(grabbed);

    const auto rects = plat::ui::MenuItemRects(items);
    // Item rectangles are relative to the menu's window: a row from 4 to 24 in a menu whose top is
    // 300 covers 304 to 324 on the screen.
    auto row = [&](std::size_t i) {
        const plat::Rect& r = rects[i];
        return plat::Rect{where.left + r.left, where.top + r.top, where.left + r.right, where.top + r.bottom};
    };
    // The current choice in grey, the others in the normal text colour.
    const plat::Rect current = row(0);
    EXPECT_GT(CountNear(shot, current, kGreyedText, 30), 10);
    // The row also holds the check mark, so that may not be drawn in the normal text colour
    // either.
    EXPECT_EQ(CountNear(shot, current, kText, 20), 0);
    const plat::Rect other = row(1);  // "Monitor-2"
    EXPECT_GT(CountNear(shot, other, kText, 20), 10);
    EXPECT_EQ(gui.SharingState(), IGUI::SHARING_STARTED);
}

}  // namespace
