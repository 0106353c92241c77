// The tray GUI on a real X server with openbox and a system tray (trayer):
// the icon and its tip, the share choice with a minimised window, the share
// menu opened and chosen with xdotool, the Shared Area frame's click-through,
// the dialog stack, the updater's end and display changes.

#include "gui/TrayGui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/TrayServices.h"
#include "controller/ActionRequest.h"
#include "gui/GuiMessages.h"
#include "gui/IGuiController.h"
#include "gui/TrayTestSupport.h"
#include "gui/fancygui/FakeHostTimers.h"
#include "gui/VideoOptions.h"
#include "gui/VideoSettings.h"
#include "platform/Menu.h"
#include "support/LogCapture.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using plat::ui::WindowId;
using namespace traytest;

class TrayGuiTest : public xtest::XServerTest {
protected:
    TrayGuiTest() : XServerTest(WithOpenboxAndTray()) {}
    void SetUp() override {
        XServerTest::SetUp();
        controller_ = std::make_shared<RecordingController>();
    }
    void TearDown() override {
        if (clicker_.joinable()) clicker_.join();
        gui_.reset();
        windows_.clear();
        XServerTest::TearDown();
    }

    GUI& MakeGui(TrayServices services = {}) {
        if (!services.programVersion) services.programVersion = [] { return std::string("1.10.77"); };
        gui_ = std::make_unique<GUI>(controller_, std::move(services));
        return *gui_;
    }

    // A window of the test that openbox manages, shown and mapped.
    TestWindow& Window(const std::string& title, plat::Rect rect = plat::Rect{50, 50, 450, 350}) {
        windows_.push_back(std::make_unique<TestWindow>(title, rect));
        TestWindow& w = *windows_.back();
        EXPECT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(w.id); })) << title;
        return w;
    }

    // Chooses the item with this text once the menu (and, for an item of a
    // submenu, the path to it) is open, from a thread of its own while the
    // test's loop runs the menu.
    void ChooseLater(std::vector<plat::ui::MenuItem> items, std::vector<std::string> path) {
        clicker_ = std::thread([this, items = std::move(items), path = std::move(path)] {
            ClickPath(server_, items, path);
        });
    }

    std::shared_ptr<RecordingController> controller_;
    fancytest::FakeClock clock_;  // outlives the GUI, whose timers it may hold
    std::unique_ptr<GUI> gui_;
    std::vector<std::unique_ptr<TestWindow>> windows_;
    std::thread clicker_;
};

TEST(TrayTip, NamesBothVersionsAndIsCutAt127Characters) {
    EXPECT_EQ(GUI::MakeTrayTip("1.10.77", ""), "Norv Zederid(1.10.77) Flash(unknown)");
    EXPECT_EQ(GUI::MakeTrayTip("1.10.77", "32.0.0.465"), "Norv Zederid(1.10.77) Flash(32.0.0.465)");
    const std::string longTip = GUI::MakeTrayTip(std::string(200, '9'), "");
    EXPECT_EQ(longTip.size(), 127u);
    EXPECT_EQ(longTip.substr(0, 13), "Norv Zederid(");
    // Never inside a character: 114 two-byte characters after the 13 of the
    // prefix fill the field exactly.
    std::string accented;
    for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";
    const std::string wide = GUI::MakeTrayTip(accented, "");
    EXPECT_EQ(wide.size(), 13u + 2 * 114u);
    EXPECT_EQ(wide.substr(wide.size() - 2), "\xC3\xA9");
}

TEST_F(TrayGuiTest, IconDocksIntoTheTrayWithItsTip) {
    GUI& gui = MakeGui();
    const WindowId icon = gui.TrayIconWindow();
    ASSERT_NE(icon, 0u);
    EXPECT_TRUE(xtest::RunUntil([&] { return ParentOf(server_, icon) != RootOf(server_); }))
        << Tool({"xwininfo", "-id", xtest::Hex(icon), "-tree"});
    EXPECT_NE(Prop(icon, "_NET_WM_NAME").find("\"Norv Zederid(1.10.77) Flash(unknown)\""), std::string::npos);
}

TEST_F(TrayGuiTest, StoppedSharingStartsAgainFromThePrimaryMonitor) {
    ASSERT_TRUE(server_.SetThreeMonitorsInARow(2));
    GUI& gui = MakeGui();
    gui.SetSharedArea(IGUI::ALL_MONITORS, 0);
    gui.OnSharingEvent(IGUI::SHARING_STOPPED);
    IGUI::SharedArea area;
    IGUI::WindowHandle window = 1;
    ASSERT_TRUE(gui.GetSharedArea(&area, &window));
    EXPECT_EQ(area, 2);
    EXPECT_EQ(window, 0u);
    const auto targets = controller_->Targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets.back(), (std::pair<int, IGUI::WindowHandle>{2, 0}));
    // Every refresh while stopped hands the choice on again.
    gui.RefreshTrayIcon();
    EXPECT_EQ(controller_->Targets().size(), 3u);
}

TEST_F(TrayGuiTest, SharingAMinimisedWindowRestoresItAndItsTaskEntryBringsItBack) {
    // The window manager restores in its own time, which on a busy machine
    // can be longer than the tenth of a second each request waits for it.
    TrayServices services;
    services.openIconPause = testsupport::kHangLimit / 6;
    GUI& gui = MakeGui(std::move(services));
    TestWindow& shared = Window("Spreadsheet");
    plat::ui::Show(shared.id, plat::ui::ShowCmd::Minimize);
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMinimized(shared.id); }));

    gui.SetSharedArea(IGUI::APPLICATION, shared.id);
    EXPECT_FALSE(plat::ui::IsMinimized(shared.id));
    const WindowId app = gui.SharedApplicationWindow();
    EXPECT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMinimized(app); }));
    // Listed by the window manager: the user finds it among the tasks.
    EXPECT_NE(Tool({"wmctrl", "-l"}).find("Shared Application"), std::string::npos);
    ASSERT_FALSE(controller_->Targets().empty());
    EXPECT_EQ(controller_->Targets().back(), (std::pair<int, IGUI::WindowHandle>{10, shared.id}));

    // Minimised again, then the user picks the Shared Application task.
    plat::ui::Show(shared.id, plat::ui::ShowCmd::Minimize);
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMinimized(shared.id); }));
    gui.OnSharingEvent(IGUI::SHARING_SUSPENDED);
    std::thread activate([&] { server_.Run({"wmctrl", "-i", "-a", xtest::Hex(app)}); });
    EXPECT_TRUE(xtest::RunUntil([&] { return !plat::ui::IsMinimized(shared.id) && controller_->gui->resumes > 0; }));
    activate.join();
    EXPECT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMinimized(app); }));
}

TEST_F(TrayGuiTest, ApplicationsAreTheTitledWindowsThatWmctrlLists) {
    GUI& gui = MakeGui(MakeTrayServices());
    Window("Alpha");
    Window("Beta", plat::Rect{500, 50, 900, 350});
    Window("", plat::Rect{50, 400, 450, 700});
    gui.OnSharingEvent(IGUI::SHARING_STARTED);
    gui.SetSharedArea(IGUI::APPLICATION, 0);  // the Shared Application window stays hidden

    const auto menu = gui.CurrentMenu(false, false, false);
    const plat::ui::MenuItem* apps = FindItem(menu, "Applications");
    ASSERT_NE(apps, nullptr);
    std::multiset<std::string> listed;
    for (const auto& item : apps->submenu) listed.insert(item.text.substr(2));

    std::multiset<std::string> expected;
    for (const auto& [id, title] : xtest::ParseWmctrl(Tool({"wmctrl", "-l"}))) {
        if (title.empty() || title == "Shared Application" || title == "Shared Area") continue;
        // The desktop's own panels (the tray) are never offered.
        if (Prop(id, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DOCK") != std::string::npos) continue;
        expected.insert(title);
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(listed, (std::multiset<std::string>{"Alpha", "Beta"}));
}

TEST_F(TrayGuiTest, RightClickOnTheIconOpensTheMenuAndQuitQuits) {
    GUI& gui = MakeGui();
    const WindowId icon = gui.TrayIconWindow();
    ASSERT_TRUE(xtest::RunUntil([&] { return ParentOf(server_, icon) != RootOf(server_); }));
    const auto items = gui.CurrentMenu(true, true, false);
    EXPECT_EQ(TopTexts(items), (std::vector<std::string>{"Advanced", "Check for Updates", "-", "Quit"}));
    std::thread click([&] { ClickWindow(server_, icon, 3); });
    ChooseLater(items, {"Quit"});
    EXPECT_TRUE(xtest::RunUntil([&] { return controller_->gui->quits > 0; }));
    click.join();
    // The menu held the bar visible while it was open.
    EXPECT_EQ(controller_->gui->holds.load(), 1);
    EXPECT_EQ(controller_->gui->releases.load(), 1);
}

TEST_F(TrayGuiTest, BarMenuChoosesTheDesktopAndResumes) {
    ASSERT_TRUE(server_.SetThreeMonitorsInARow(1));
    GUI& gui = MakeGui();
    TestWindow& bar = Window("Bar");
    gui.OnSharingEvent(IGUI::PAUSED_BY_WEB);
    const auto items = gui.CurrentMenu(false, false, true);
    EXPECT_EQ(TopTexts(items), (std::vector<std::string>{"Monitor-1", "Primary Monitor", "Monitor-3", "Entire Desktop",
                                                         "-", "Applications", "-", "User Defined Area ...", "-",
                                                         "Stop Sharing", "Check for Updates"}));
    ChooseLater(items, {"Entire Desktop"});
    gui.ShowShareMenu(200, 200, bar.id);
    if (clicker_.joinable()) clicker_.join();
    EXPECT_TRUE(xtest::RunUntil([&] { return controller_->gui->resumes > 0; }));
    IGUI::SharedArea area;
    IGUI::WindowHandle window;
    gui.GetSharedArea(&area, &window);
    EXPECT_EQ(area, IGUI::ALL_MONITORS);
}

TEST_F(TrayGuiTest, CommandsReachTheirTargets) {
    testsupport::LogCapture log;
    log.SetLevel(norv::log::INFO);
    GUI& gui = MakeGui();
    auto command = [&](int id) {
        plat::ui::Message m;
        m.id = GUI::kMsgCommand;
        m.wparam = static_cast<std::uintptr_t>(id);
        plat::ui::Send(gui.GetMainWindow(), std::move(m));
    };
    command(sswtl::share_menu::kLogNone + 2);  // "Info"
    EXPECT_EQ(norv::log::LogEngine::Instance()->GetLogHandler("test")->level(), 4);

    VideoSettings& video = VideoOptions::Instance();
    video.use_tls = true;
    video.use_udp = true;
    command(sswtl::share_menu::kVideoThroughTcp);
    EXPECT_TRUE(video.use_tls && !video.use_udp);
    command(sswtl::share_menu::kVideoThroughTcp);
    EXPECT_TRUE(!video.use_tls && video.use_udp);
    video.use_tls = true;
    video.use_udp = true;

    command(sswtl::share_menu::kQuit);
    EXPECT_EQ(controller_->gui->quits.load(), 1);
    command(sswtl::share_menu::kStopSharing);
    EXPECT_EQ(controller_->stops.load(), 1);
    command(sswtl::share_menu::kFirstMonitor);
    EXPECT_EQ(controller_->Targets().back(), (std::pair<int, IGUI::WindowHandle>{0, 0}));
    EXPECT_EQ(controller_->gui->resumes.load(), 1);
}

// The pause runs on a clock of the test's own: a click that a busy machine
// delivers late still falls inside it.
TEST_F(TrayGuiTest, SharedAreaFrameIsCentredAndLetsClicksThroughForAWhile) {
    TrayServices services;
    services.makeTimers = clock_.Factory();
    GUI& gui = MakeGui(std::move(services));
    const plat::ui::Size screen = plat::ui::ScreenSize();
    TestWindow& below = Window("Below", plat::Rect{0, 0, screen.w, screen.h});
    plat::ui::Message m;
    m.id = GUI::kMsgCommand;
    m.wparam = sswtl::share_menu::kUserDefinedArea;
    plat::ui::Send(gui.GetMainWindow(), std::move(m));
    const WindowId frame = gui.SharedAreaFrame();
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(frame); }));
    const plat::Rect r = plat::ui::WindowRect(frame);
    const int w = screen.w / 3, h = screen.h / 3;
    EXPECT_EQ(r, (plat::Rect{(screen.w - w) / 2, (screen.h - h) / 2, (screen.w - w) / 2 + w, (screen.h - h) / 2 + h}));
    EXPECT_EQ(controller_->Targets().back(), (std::pair<int, IGUI::WindowHandle>{11, frame}));

    // Inside the border the window below takes the click.
    const int before = below.presses;
    std::thread inside([&] { ClickAt(server_, r.left + w / 2, r.top + h / 2); });
    EXPECT_TRUE(xtest::RunUntil([&] { return below.presses > before; }));
    inside.join();

    // A click on the border: the frame takes it and lets the next ones through.
    const int borderX = r.left + 2, borderY = r.top + h / 2;
    std::thread first([&] { ClickAt(server_, borderX, borderY); });
    EXPECT_TRUE(xtest::RunUntil([&] { return gui.FrameClickThrough(); }));
    first.join();
    clock_.Advance(1999ms);
    EXPECT_TRUE(gui.FrameClickThrough());
    const int caught = below.presses;
    std::thread second([&] { ClickAt(server_, borderX, borderY); });
    EXPECT_TRUE(xtest::RunUntil([&] { return below.presses > caught; }));
    second.join();
    // After two seconds the frame catches the mouse again.
    clock_.Advance(1ms);
    EXPECT_FALSE(gui.FrameClickThrough());
    const int after = below.presses;
    std::thread third([&] { ClickAt(server_, borderX, borderY); });
    EXPECT_TRUE(xtest::RunUntil([&] { return gui.FrameClickThrough(); }));
    third.join();
    EXPECT_EQ(below.presses, after);
}

TEST_F(TrayGuiTest, ClosingTheLowestDialogMovesTheOthersDownAndDropsIt) {
    DialogStack stack;
    TrayServices services;
    services.makeDialog = stack.Factory();
    GUI& gui = MakeGui(std::move(services));
    for (int height : {100, 80, 60}) {
        stack.heights.push_back(height);
        gui.ShowDialog(Request("ALERT", "D" + std::to_string(height), ""));
    }
    ASSERT_TRUE(xtest::RunUntil([&] { return stack.Count() == 3 && stack.AllShown(); }));
    const int limit = plat::ui::ScreenSize().h - 20;
    EXPECT_EQ(stack.Top(0), limit - 100);
    EXPECT_EQ(stack.Top(1), limit - 180);
    EXPECT_EQ(stack.Top(2), limit - 240);

    stack.CloseByUser(0);
    EXPECT_TRUE(xtest::RunUntil([&] { return stack.Top(1) == limit - 80 && stack.Top(2) == limit - 140; }))
        << stack.Top(1) << " " << stack.Top(2);
    EXPECT_TRUE(xtest::RunUntil([&] { return gui.Dialogs().size() == 2; }));
}

TEST_F(TrayGuiTest, ClearAlertClosesOnlyTheFirstNamedDialogAndNeverOneWithoutId) {
    DialogStack stack;
    TrayServices services;
    services.makeDialog = stack.Factory();
    GUI& gui = MakeGui(std::move(services));
    stack.heights = {50, 50, 50};
    gui.ShowDialog(Request("ALERT", "", ""));
    gui.ShowDialog(Request("ALERT", "A1", ""));
    gui.ShowDialog(Request("ALERT", "A2", ""));
    ASSERT_TRUE(xtest::RunUntil([&] { return stack.Count() == 3 && stack.AllShown(); }));
    gui.ClearAlert(Request("ALERT", "CLEAR", "A2,A1"));
    EXPECT_TRUE(xtest::RunUntil([&] { return stack.Cleared(1); }));
    EXPECT_TRUE(xtest::RunUntil([&] { return gui.Dialogs().size() == 2; }));
    EXPECT_FALSE(stack.Cleared(0));
    EXPECT_FALSE(stack.Cleared(2));
    // A clear that names no dialog with an id closes nothing, not even the one without.
    gui.ClearAlert(Request("ALERT", "CLEAR", "B7"));
    gui.ClearAlert(nullptr);
    EXPECT_TRUE(xtest::RunUntil([&] { return true; }));
    EXPECT_FALSE(stack.Cleared(0));
    EXPECT_EQ(gui.Dialogs().size(), 2u);
}

// A page that reloads while its request is on screen sends the request
// again: one dialog stays for it, the new one, and the one it replaces goes
// without an answer. Other dialogs stay where they are.
TEST_F(TrayGuiTest, ARequestAskedAgainReplacesTheOpenDialogWithItsId) {
    DialogStack stack;
    TrayServices services;
    services.makeDialog = stack.Factory();
    GUI& gui = MakeGui(std::move(services));
    stack.heights = {50, 50, 50};
    gui.ShowDialog(Request("REQUEST", "R1", ""));
    gui.ShowDialog(Request("ALERT", "A1", ""));
    ASSERT_TRUE(xtest::RunUntil([&] { return stack.Count() == 2 && stack.AllShown(); }));

    gui.ShowDialog(Request("REQUEST", "R1", ""));
    EXPECT_TRUE(xtest::RunUntil([&] { return stack.Count() == 3 && stack.Cleared(0); }));
    EXPECT_TRUE(xtest::RunUntil([&] { return gui.Dialogs().size() == 2; }));
    EXPECT_FALSE(stack.Cleared(1));
    EXPECT_FALSE(stack.Cleared(2));
}

// Two pages ask the same (the second page, or a page asking again, on
// connections 4 and 7): the dialog on screen is the last one, and the
// connections of the requests it replaced wait for its answer too.
TEST_F(TrayGuiTest, ARequestThatReplacesAnotherKeepsTheConnectionsWaitingForIt) {
    DialogStack stack;
    TrayServices services;
    services.makeDialog = stack.Factory();
    GUI& gui = MakeGui(std::move(services));
    stack.heights = {50, 50, 50};
    std::size_t shown = 0;
    for (const int connection : {4, 7, 7}) {
        auto request = Request("ALERT", "A1", "");
        request->m_connectionId = connection;
        gui.ShowDialog(std::move(request));
        ++shown;
        // The one it replaced has gone before the next comes.
        ASSERT_TRUE(xtest::RunUntil([&] { return stack.Count() == shown && gui.Dialogs().size() == 1; }));
    }
    EXPECT_TRUE(stack.Cleared(0));
    EXPECT_TRUE(stack.Cleared(1));
    EXPECT_EQ(stack.RequestOf(0).m_replacedConnectionIds, std::vector<int>{});
    EXPECT_EQ(stack.RequestOf(1).m_replacedConnectionIds, std::vector<int>{4});
    EXPECT_EQ(stack.RequestOf(2).m_connectionId, 7);
    EXPECT_EQ(stack.RequestOf(2).m_replacedConnectionIds, (std::vector<int>{7, 4}));
}

// Two pages asked the same (connections 4, then 7: the dialog on screen is
// 7's, and 4 waits for its answer too). A page's clear withdraws only its own
// wait while another page that asked still waits; the dialog goes once no
// page that asked is left. A page that did not ask clears nothing of it,
// unless every page that asked is gone (its answer is anyone's then).
struct TwoPagesClearCase {
    const char* name;
    std::vector<int> open;  // the connections still open
    int clearing;           // the connection the clear came on
    bool closed;
    int requestConnection;       // the answer's connections afterwards
    std::vector<int> replaced;
};

TEST_F(TrayGuiTest, AClearWithdrawsOnlyTheClearingPagesWaitWhileAnotherPageWaits) {
    const TwoPagesClearCase cases[] = {
        {"the page replaced on screen", {4, 7}, 4, false, 7, {}},
        {"the page on screen", {4, 7}, 7, false, -1, {4}},
        {"the page on screen, the other gone", {7}, 7, true, 7, {4}},
        {"a page that did not ask", {4, 7, 9}, 9, false, 7, {4}},
        {"a page that did not ask, both gone", {9}, 9, true, 7, {4}},
    };
    for (const TwoPagesClearCase& c : cases) {
        SCOPED_TRACE(c.name);
        DialogStack stack;
        TrayServices services;
        services.makeDialog = stack.Factory();
        controller_->openConnections = c.open;
        GUI& gui = MakeGui(std::move(services));
        stack.heights = {50, 50, 50};
        for (const int connection : {4, 7}) {
            auto request = Request("ALERT", "A1", "");
            request->m_connectionId = connection;
            gui.ShowDialog(std::move(request));
        }
        ASSERT_TRUE(xtest::RunUntil([&] { return stack.Count() == 2 && gui.Dialogs().size() == 1; }));
        auto clear = Request("COMMAND", "CLEAR_ALERT", "A1");
        clear->m_connectionId = c.clearing;
        gui.ClearAlert(std::move(clear));
        // The tray handles its messages in turn: once the next dialog shows,
        // the clear was handled.
        gui.ShowDialog(Request("ALERT", "B1", ""));
        ASSERT_TRUE(xtest::RunUntil([&] { return stack.Count() == 3; }));
        EXPECT_EQ(stack.Cleared(1), c.closed);
        if (c.closed) {
            EXPECT_TRUE(xtest::RunUntil([&] { return gui.Dialogs().size() == 1; }));
        } else {
            EXPECT_EQ(gui.Dialogs().size(), 2u);
        }
        EXPECT_EQ(stack.RequestOf(1).m_connectionId, c.requestConnection);
        EXPECT_EQ(stack.RequestOf(1).m_replacedConnectionIds, c.replaced);
        gui_.reset();
    }
}

// A clear that arrives before the end of an answered dialog is handled
// passes that dialog by and withdraws the open one it names.
TEST_F(TrayGuiTest, ClearAlertPassesADialogAnsweredButStillListed) {
    DialogStack stack;
    TrayServices services;
    services.makeDialog = stack.Factory();
    GUI& gui = MakeGui(std::move(services));
    stack.heights = {50, 50};
    gui.ShowDialog(Request("ALERT", "A1", ""));
    gui.ShowDialog(Request("ALERT", "A2", ""));
    ASSERT_TRUE(xtest::RunUntil([&] { return stack.Count() == 2 && stack.AllShown(); }));
    // Queued in this order: the user's answer to A1 (whose end reaches the
    // tray only after it), then the web UI's clear naming both.
    stack.CloseByUser(0);
    gui.ClearAlert(Request("ALERT", "CLEAR", "A1,A2"));
    EXPECT_TRUE(xtest::RunUntil([&] { return stack.Cleared(1); }));
    EXPECT_FALSE(stack.Cleared(0));
    EXPECT_TRUE(xtest::RunUntil([&] { return gui.Dialogs().empty(); }));
}

// With the client's services a web-UI alert is the skinned notification
// window; the web UI's clear withdraws it. The dialog runs a loop of its own
// inside the tray's, so the tray runs on a GUI thread of its own here and
// the test watches from outside.
TEST_F(TrayGuiTest, AlertShowsAsTheNotificationDialogAndItsClearWithdrawsIt) {
    std::promise<GUI*> made;
    std::thread guiThread([&] {
        GUI gui(controller_, MakeTrayServices(controller_));
        made.set_value(&gui);
        gui.Run(nullptr);
        plat::ui::CloseThreadDisplay();
    });
    GUI* gui = made.get_future().get();
    auto shown = [this] { return Tool({"xdotool", "search", "--onlyvisible", "--class", "^Norv notification$"}); };
    auto eventually = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return done();
    };
    gui->ShowDialog(Request("ALERT", "A1", ""));
    EXPECT_TRUE(eventually([&] { return !shown().empty(); }));
    gui->ClearAlert(Request("ALERT", "CLEAR", "A1"));
    EXPECT_TRUE(eventually([&] { return shown().empty(); }));
    gui->Close();
    guiThread.join();
}

TEST_F(TrayGuiTest, UpdaterFinishedHandsOnOrEndsTheLoop) {
    testsupport::LogCapture log;
    GUI& gui = MakeGui();
    plat::ui::Message done;
    done.id = GUI::kMsgUpdaterFinished;
    plat::ui::Send(gui.GetMainWindow(), std::move(done));
    EXPECT_EQ(controller_->notified.load(), 1);

    plat::ui::Message installer;
    installer.id = GUI::kMsgUpdaterFinished;
    installer.wparam = 1;
    plat::ui::Post(gui.GetMainWindow(), std::move(installer));
    EXPECT_EQ(plat::ui::RunLoop(), 1);
    EXPECT_EQ(controller_->notified.load(), 1);
    EXPECT_EQ(log.handler().Count("UPDATER_FINISHED", norv::log::INFO), 2);
}

TEST_F(TrayGuiTest, ExitEndsTheLoopOnceAndRemovesTheIcon) {
    testsupport::LogCapture log;
    GUI& gui = MakeGui();
    const WindowId icon = gui.TrayIconWindow();
    ASSERT_NE(icon, 0u);
    gui.Close();
    EXPECT_EQ(plat::ui::RunLoop(), 0);
    EXPECT_FALSE(plat::ui::IsWindow(icon));
    // Later messages get default handling only.
    plat::ui::Message done;
    done.id = GUI::kMsgUpdaterFinished;
    plat::ui::Send(gui.GetMainWindow(), std::move(done));
    EXPECT_EQ(controller_->notified.load(), 0);
    gui_.reset();
    EXPECT_EQ(log.handler().Count("Closing GUI", norv::log::INFO), 1);
}

TEST_F(TrayGuiTest, ScreenChangeBecomesADisplayChange) {
    testsupport::LogCapture log;
    GUI& gui = MakeGui();
    // A smaller screen (xrandr complains about the output it no longer
    // covers, but the size changes).
    std::thread change([&] { server_.Run({"xrandr", "--fb", "1600x900"}); });
    EXPECT_TRUE(xtest::RunUntil([&] { return controller_->displayChanges > 0; }));
    change.join();
    EXPECT_GE(log.handler().Count(" GUI WM_DISPLAYCHANGE bits_per_pixel = 24,  (1600, 900)", norv::log::INFO), 1)
        << log.handler().Dump();
    EXPECT_EQ(controller_->LastDisplay(), (std::array<int, 3>{24, 1600, 900}));
    // The user-defined area is centred on the new screen.
    plat::ui::Message m;
    m.id = GUI::kMsgCommand;
    m.wparam = sswtl::share_menu::kUserDefinedArea;
    plat::ui::Send(gui.GetMainWindow(), std::move(m));
    EXPECT_EQ(plat::ui::WindowRect(gui.SharedAreaFrame()), (plat::Rect{533, 300, 1066, 600}));
}

// Monitors set anew on a screen that keeps its size: RandR tells no screen
// change, yet the shared monitor may be gone or elsewhere.
TEST_F(TrayGuiTest, AMonitorChangeOnAnUnchangedScreenBecomesADisplayChange) {
    testsupport::LogCapture log;
    MakeGui();
    std::thread change([&] { EXPECT_TRUE(server_.SetThreeMonitorsInARow(0)); });
    EXPECT_TRUE(xtest::RunUntil([&] { return controller_->displayChanges > 0; }));
    change.join();
    EXPECT_EQ(controller_->LastDisplay(), (std::array<int, 3>{24, 3840, 1080}));
}

// Before the first share, as after a stop, the choice is the primary
// monitor: when another monitor becomes the primary one meanwhile (a laptop
// docked, the monitors rearranged), the share starts from that one. A choice
// of the user's own stays.
TEST_F(TrayGuiTest, UntilSharingStartsTheChoiceFollowsThePrimaryMonitor) {
    ASSERT_TRUE(server_.SetThreeMonitorsInARow(0));
    GUI& gui = MakeGui();
    const auto choice = [&gui] {
        IGUI::SharedArea area;
        IGUI::WindowHandle window = 1;
        gui.GetSharedArea(&area, &window);
        return std::make_pair(static_cast<int>(area), window);
    };
    ASSERT_EQ(choice(), (std::pair<int, IGUI::WindowHandle>{0, 0}));
    std::thread change([&] { EXPECT_TRUE(server_.SetThreeMonitorsInARow(2)); });
    EXPECT_TRUE(xtest::RunUntil([&] { return choice().first == 2; })) << choice().first;
    change.join();
    ASSERT_FALSE(controller_->Targets().empty());
    EXPECT_EQ(controller_->Targets().back(), (std::pair<int, IGUI::WindowHandle>{2, 0}));

    gui.SetSharedArea(static_cast<IGUI::SharedArea>(1), 0);
    ASSERT_TRUE(xtest::RunUntil([&] { return choice().first == 1; }));
    const int changes = controller_->displayChanges;
    std::thread back([&] { EXPECT_TRUE(server_.SetThreeMonitorsInARow(0)); });
    EXPECT_TRUE(xtest::RunUntil([&] { return controller_->displayChanges > changes; }));
    back.join();
    EXPECT_EQ(choice().first, 1);
}

// With the primary monitor on the right the frame takes a third of that
// monitor, centred on it, and its pink border shows there.
TEST_F(TrayGuiTest, UserDefinedAreaIsAThirdOfThePrimaryMonitor) {
    ASSERT_TRUE(server_.SetThreeMonitorsInARow(2));
    GUI& gui = MakeGui();
    plat::ui::Message m;
    m.id = GUI::kMsgCommand;
    m.wparam = sswtl::share_menu::kUserDefinedArea;
    plat::ui::Send(gui.GetMainWindow(), std::move(m));
    const plat::Rect expected{2560 + (1280 - 426) / 2, (1080 - 360) / 2, 2560 + (1280 - 426) / 2 + 426,
                              (1080 - 360) / 2 + 360};
    EXPECT_EQ(plat::ui::WindowRect(gui.SharedAreaFrame()), expected);
    testsupport::TempDir dir;
    testsupport::RootScreenshot shot;
    EXPECT_TRUE(xtest::RunUntil([&] {
        return testsupport::GrabRoot(server_, dir.File("frame.ppm"), shot) &&
               testsupport::NearRgb(shot.At(expected.left + 1, expected.top + 180), 0xFF69B4) &&
               !testsupport::NearRgb(shot.At(expected.left + 213, expected.top + 180), 0xFF69B4);
    }));
}


// Resting the pointer on the docked icon shows its tip on the screen, kept
// inside the screen wherever the tray is; a new Flash version shows at once.
TEST_F(TrayGuiTest, RestingOnTheIconShowsItsTip) {
    std::string flash;
    TrayServices services;
    services.flashVersion = [&flash] { return flash; };
    GUI& gui = MakeGui(std::move(services));
    const WindowId icon = gui.TrayIconWindow();
    ASSERT_TRUE(xtest::RunUntil([&] { return ParentOf(server_, icon) != RootOf(server_) && plat::ui::IsVisible(icon); }));
    Tool({"xdotool", "mousemove", "--window", xtest::Hex(icon), "5", "5"});
    const WindowId tip = gui.TrayTipWindow();
    ASSERT_NE(tip, 0u);
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(tip); }));
    const plat::Rect r = plat::ui::WindowRect(tip);
    const plat::ui::Size screen = plat::ui::ScreenSize();
    EXPECT_GE(r.left, 0);
    EXPECT_GE(r.top, 0);
    EXPECT_LE(r.right, screen.w);
    EXPECT_LE(r.bottom, screen.h);
    // The pale balloon with dark text in it, on the screen.
    testsupport::TempDir dir;
    testsupport::RootScreenshot shot;
    const auto inked = [&] {
        int dark = 0;
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) {
                if (testsupport::NearRgb(shot.At(x, y), 0x1A1A1A, 60)) ++dark;
            }
        }
        return dark;
    };
    ASSERT_TRUE(xtest::RunUntil([&] {
        return testsupport::GrabRoot(server_, dir.File("tip.ppm"), shot) &&
               testsupport::NearRgb(shot.At(r.left + 3, r.bottom - 3), 0xFFFFE0) && inked() > 20;
    }));
    const auto before = plat::ui::LastPresented(tip);
    ASSERT_TRUE(before);
    flash = "32.0.0.465";
    gui.RefreshTrayIcon();
    EXPECT_TRUE(xtest::RunUntil([&] {
        const auto now = plat::ui::LastPresented(tip);
        return now && now->width > before->width;
    }));
}

}  // namespace
