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
#include "log/LogEngine.h"
#include "log/RecordingHandler.h"
#include "platform/ScopedEnv.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using namespace std::chrono_literals;
using plat::ui::WindowId;

// Hands the end of the update check back to the GUI, as the controller does.
class Controller : public IGuiController {
public:
    void PauseFromGui(bool) override {}
    void ResumeFromGui(bool) override {}
    void RequestResumeSharing() override {}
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
    }
    void TearDown() override {
        if (runner_.joinable()) runner_.join();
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

}  // namespace
