// sswtl::Gui with its own parts on a real X server: the meeting window, the
// bar and the tray GUI's hidden window made by Run, the update check's end
// showing the meeting window unless the client runs for the tray, and the
// close box ending the loop.

#include "gui/Gui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/CommandLineOptions.h"
#include "gui/GuiMessages.h"
#include "gui/IControlBar.h"
#include "gui/IGuiController.h"
#include "gui/PlainFlashControl.h"
#include "log/LogEngine.h"
#include "log/RecordingHandler.h"
#include "platform/HandOver.h"
#include "platform/ScopedEnv.h"
#include "support/HangLimit.h"
#include "support/NullGuiController.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"
#include "utilities/IniFile.h"

namespace {

using namespace std::chrono_literals;
using plat::ui::WindowId;

// Hands the end of the update check back to the GUI, as the controller does.
class Controller : public testsupport::NullGuiController {
public:
    void NotifyEnded() override { ended = true; }
    void ClearEndWithLastConnection() override { cleared = true; }
    void NotifyGui() override {
        if (auto* g = gui.load()) g->OnUpdaterFinished();
        notified = true;
    }
    std::atomic<sswtl::Gui*> gui{nullptr};
    std::atomic<bool> notified{false};
    std::atomic<bool> cleared{false};
    std::atomic<bool> ended{false};
};

class GuiWindowsTest : public xtest::XServerTest {
protected:
    GuiWindowsTest() : XServerTest(xtest::WithOpenbox()) {}
    void SetUp() override {
        XServerTest::SetUp();
        env_.Set("XDG_RUNTIME_DIR", dir_.path());
        engine_.AddHandler(records_);
        // The update check fails at once at a loopback port that refuses,
        // without the machine's DNS or the real service.
        iniFile& ini = iniFile::Instance();
        iniPath_ = ini.GetPath();
        ini.SetPath(dir_.Write("settings.ini", "[Updater]\ndefault_base_url=https://127.0.0.1:1\n"));
        ini.Load();
    }
    void TearDown() override {
        if (runner_.joinable()) runner_.join();
        iniFile::Instance().SetPath(iniPath_);
        iniFile::Instance().Load();
        XServerTest::TearDown();
    }

    // The Gui lives on a thread of its own, which makes it (and with it the
    // tray GUI) and runs it; returns it once its loop is about to run.
    sswtl::Gui* Start(std::vector<std::string> args) {
        std::promise<sswtl::Gui*> made;
        runner_ = std::thread([this, args, &made] {
            {
                sswtl::Gui gui(controller_, false, sswtl::Gui::Parts{});
                controller_->gui = &gui;
                CommandLineOptions options;
                options.Parse(args);
                made.set_value(&gui);
                gui.Run(&options);
                controller_->gui = nullptr;
                std::unique_lock<std::mutex> lock(mutex_);
                // The test reads the Gui after its run; it goes when the test is done with it.
                released_.wait(lock, [this] { return release_; });
            }
            plat::ui::CloseThreadDisplay();
        });
        auto future = made.get_future();
        return future.wait_for(testsupport::kHangLimit) == std::future_status::ready ? future.get() : nullptr;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        runner_.join();
    }
    WindowId WaitForMeetingWindow(sswtl::Gui& gui) {
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        while (!gui.HasZederidWnd() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return gui.GetZederidWindow();
    }
    std::string Visible(const std::string& className) {
        return Tool({"xdotool", "search", "--onlyvisible", "--class", "^" + className + "$"});
    }
    bool WaitUntilVisible(const std::string& className) {
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Visible(className).empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testsupport::TempDir dir_;
    platformtest::ScopedEnv env_;
    std::string iniPath_;
    norv::log::LogEngine engine_;
    std::shared_ptr<logtest::RecordingHandler> records_ =
        std::make_shared<logtest::RecordingHandler>("test", norv::log::TRACE4);
    std::shared_ptr<Controller> controller_ = std::make_shared<Controller>();
    std::thread runner_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

TEST_F(GuiWindowsTest, TheMeetingWindowShowsWhenTheUpdateCheckEndsAndItsCloseBoxEndsTheLoop) {
    sswtl::Gui* gui = Start({});
    ASSERT_NE(gui, nullptr);
    const WindowId meeting = WaitForMeetingWindow(*gui);
    ASSERT_NE(meeting, 0u);
    ASSERT_TRUE(WaitUntilVisible("Zederid window"));
    EXPECT_NE(Prop(meeting, "WM_CLASS").find("\"Zederid window\""), std::string::npos);
    EXPECT_NE(Prop(meeting, "_NET_WM_NAME").find("\"Norv Zederid\""), std::string::npos);
    EXPECT_TRUE(controller_->cleared);
    // The bar exists, hidden in state 0.
    const WindowId bar = gui->GetMainWindow();
    EXPECT_NE(bar, 0u);
    EXPECT_EQ(gui->GetBarState(), IGUI::BAR_IDLE);
    EXPECT_FALSE(plat::ui::IsVisible(bar));

    Tool({"wmctrl", "-i", "-c", xtest::Hex(meeting)});
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!controller_->ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(controller_->ended);
    EXPECT_TRUE(records_->WaitFor("Exit Norv Zederid"));
    Release();
    EXPECT_EQ(Visible("Zederid window"), "");
}

TEST_F(GuiWindowsTest, ForTheTrayTheMeetingWindowStaysHidden) {
    sswtl::Gui* gui = Start({"-tray"});
    ASSERT_NE(gui, nullptr);
    const WindowId meeting = WaitForMeetingWindow(*gui);
    ASSERT_NE(meeting, 0u);
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!controller_->notified && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(controller_->notified);
    // Answered after anything the end of the update check posted to it.
    gui->IsVideoDocked();
    EXPECT_FALSE(plat::ui::IsVisible(meeting));
    EXPECT_FALSE(controller_->cleared);
    EXPECT_TRUE(records_->Contains("UPDATER_FINISHED"));
    gui->Close();
    Release();
    EXPECT_TRUE(controller_->ended);
    EXPECT_FALSE(plat::ui::IsWindow(meeting));
}

// The meeting window publishes the hand-over endpoint; a handler set on the
// Gui takes the texts on the GUI thread before the window does.
TEST_F(GuiWindowsTest, HandedOverTextReachesTheGuiThreadWhileTheLoopRuns) {
    std::promise<std::pair<std::u16string, std::thread::id>> received;
    sswtl::Gui* gui = Start({"-tray"});
    ASSERT_NE(gui, nullptr);
    gui->SetCopyDataHandler([&](const std::u16string& text) {
        received.set_value({text, std::this_thread::get_id()});
        return true;
    });
    ASSERT_NE(WaitForMeetingWindow(*gui), 0u);
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!plat::proc::FindInstance("Zederid window").found && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const std::u16string text = u"Multiinstance:r\u00e9union";
    EXPECT_TRUE(plat::proc::SendCopyData("Zederid window", text, testsupport::kHangLimit));
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(testsupport::kHangLimit), std::future_status::ready);
    auto [got, thread] = future.get();
    EXPECT_EQ(got, text);
    EXPECT_EQ(thread, runner_.get_id());
    gui->SetCloseDelay(0ms);
    gui->Close();
    Release();
    EXPECT_FALSE(plat::proc::FindInstance("Zederid window").found);
}

// Until a web UI is hosted, the meeting window shows the plain control's
// face: the background, the stripe across the middle and the product name.
TEST_F(GuiWindowsTest, TheShownMeetingWindowFillsTheWorkAreaWithTheStaticFace) {
    sswtl::Gui* gui = Start({});
    ASSERT_NE(gui, nullptr);
    const WindowId meeting = WaitForMeetingWindow(*gui);
    ASSERT_NE(meeting, 0u);
    ASSERT_TRUE(WaitUntilVisible("Zederid window"));
    const plat::ui::Monitor monitor = plat::ui::Monitors().at(0);
    // Maximised, the frame and the window together cover the work area.
    auto fills = [&] {
        if (!plat::ui::IsMaximized(meeting)) return false;
        int left = 0, right = 0, top = 0, bottom = 0;
        const std::string extents = Prop(meeting, "_NET_FRAME_EXTENTS");
        const auto eq = extents.find('=');
        if (eq == std::string::npos ||
            std::sscanf(extents.c_str() + eq + 1, "%d, %d, %d, %d", &left, &right, &top, &bottom) != 4) {
            return false;
        }
        const plat::Rect r = plat::ui::WindowRect(meeting);
        return r.left - left == monitor.work.left && r.top - top == monitor.work.top &&
               r.right + right == monitor.work.right && r.bottom + bottom == monitor.work.bottom;
    };
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!fills() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fills()) << Prop(meeting, "_NET_FRAME_EXTENTS") << plat::ui::WindowRect(meeting) << monitor.work;

    const plat::Rect r = plat::ui::WindowRect(meeting);
    const int middleX = static_cast<int>(r.left + r.Width() / 2);
    const int stripeY = static_cast<int>(r.top + r.Height() / 2 + sswtl::PlainFlashControl::kStripeOffset + 2);
    struct Point {
        const char* name;
        int x, y;
        std::uint32_t colour;
    };
    const Point points[] = {
        {"top left", r.left + 4, r.top + 4, sswtl::PlainFlashControl::kBackground},
        {"bottom right", r.right - 5, r.bottom - 5, sswtl::PlainFlashControl::kBackground},
        {"stripe left", r.left + 4, stripeY, sswtl::PlainFlashControl::kStripe},
        {"stripe middle", middleX, stripeY, sswtl::PlainFlashControl::kStripe},
        {"below the stripe", r.left + 4, stripeY + sswtl::PlainFlashControl::kStripeHeight + 2,
         sswtl::PlainFlashControl::kBackground},
    };
    testsupport::RootScreenshot shot;
    auto shows = [&] {
        if (!testsupport::GrabRoot(server_, dir_.File("screen.ppm"), shot)) return false;
        for (const Point& p : points) {
            if (!testsupport::NearRgb(shot.At(p.x, p.y), p.colour)) return false;
        }
        return true;
    };
    const auto shown = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!shows() && std::chrono::steady_clock::now() < shown) std::this_thread::sleep_for(50ms);
    for (const Point& p : points) {
        EXPECT_TRUE(testsupport::NearRgb(shot.At(p.x, p.y), p.colour)) << p.name << ": " << std::hex << shot.At(p.x, p.y);
    }
    // The product name is drawn in white above the stripe.
    bool text = false;
    for (int y = stripeY - 60; y < stripeY && !text; ++y) {
        for (int x = static_cast<int>(r.left); x < r.right && !text; ++x) text = testsupport::NearRgb(shot.At(x, y), 0xFFFFFF, 40);
    }
    EXPECT_TRUE(text);
    gui->SetCloseDelay(0ms);
    gui->Close();
    Release();
}

}  // namespace
