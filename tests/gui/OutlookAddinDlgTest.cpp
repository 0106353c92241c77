// The Outlook add-in prompt on a real X server, the way the client reaches
// it: the Flash control, with its production parts, hears the web UI's
// login on its GUI thread, detects Outlook 12 without the add-in in the
// registry store, and two seconds later shows "Outlook Plugin Available".
// xdotool ticks and clicks; the user's "Flags" and the address handed to
// the URL opener are checked, and a second login shows nothing.

#include "gui/OutlookAddinDlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "controller/FlashControl.h"
#include "gui/OutlookAddin.h"
#include "gui/OutlookRegistryFixture.h"
#include "gui/ZederidWnd.h"
#include "platform/Shell.h"
#include "support/GoldenPicture.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using plat::ui::WindowId;

const char kDownload[] = "https://www.norvzederid.com/downloads/NORVOutlookPlugin.exe";
const char kTitle[] = "Outlook Plugin Available";

// The client's GUI thread: a meeting window stand-in with the Flash control
// as its child; Run hands it work and waits.
class GuiThread : private plat::ui::WindowHandler {
public:
    GuiThread() {
        std::promise<void> made;
        thread_ = std::thread([this, &made] {
            helper_ = plat::ui::Create(this);
            parent_ = plat::ui::Create(sswtl::ZederidWnd::MeetingWindowSpec(), &parentHandler_);
            sswtl::FlashControl::Deps deps = sswtl::FlashControl::DefaultDeps(nullptr);
            auto prompt = deps.promptOutlookAddin;
            deps.promptOutlookAddin = [this, prompt](WindowId owner) {
                prompt(owner);
                ++promptsDone_;
            };
            control_ = std::make_unique<sswtl::FlashControl>(deps, nullptr, parent_);
            control_->Create(parent_, plat::Rect{0, 0, 400, 300});
            plat::ui::Show(parent_, plat::ui::ShowCmd::Show);
            made.set_value();
            plat::ui::RunLoop();
            control_.reset();
            plat::ui::Destroy(parent_);
            plat::ui::Destroy(helper_);
            plat::ui::CloseThreadDisplay();
        });
        made.get_future().wait();
    }
    ~GuiThread() {
        plat::ui::PostQuitTo(helper_, 0);
        thread_.join();
    }

    // Runs fn on the GUI thread; false when it did not finish in time.
    bool Run(std::function<void()> fn) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        plat::ui::Message m;
        m.id = kRunMessage;
        m.payload = std::make_unique<Work>([fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
        plat::ui::Post(helper_, std::move(m));
        return finished.wait_for(testsupport::kHangLimit) == std::future_status::ready;
    }
    sswtl::FlashControl& control() { return *control_; }
    // Prompt timer ticks that have run their course.
    int promptsDone() const { return promptsDone_; }

private:
    using Work = plat::ui::ValuePayload<std::function<void()>>;
    static constexpr std::uint32_t kRunMessage = plat::ui::kMsgUser + 0x77;

    std::optional<std::intptr_t> OnMessage(WindowId, plat::ui::Message& m) override {
        if (m.id != kRunMessage) return std::nullopt;
        if (auto* work = dynamic_cast<Work*>(m.payload.get())) work->value();
        return 0;
    }
    struct NullHandler : plat::ui::WindowHandler {
        std::optional<std::intptr_t> OnMessage(WindowId, plat::ui::Message&) override { return std::nullopt; }
    } parentHandler_;

    std::thread thread_;
    WindowId helper_ = 0;
    WindowId parent_ = 0;
    std::unique_ptr<sswtl::FlashControl> control_;
    std::atomic<int> promptsDone_{0};
};

class OutlookPromptTest : public xtest::XServerTest {
protected:
    explicit OutlookPromptTest(testsupport::XvfbServer::Options options = {}) : XServerTest(options) {}
    void SetUp() override {
        XServerTest::SetUp();
        sswtl::outlooktest::ResetPromptShown();
        registry_.Machine("outlook-12-machine.reg");
        registry_.User("settings-flags-5-user.reg");
        previous_ = plat::shell::SetSpawner([this](const std::vector<std::string>& argv) {
            std::lock_guard<std::mutex> lock(mutex_);
            opened_.push_back(argv);
            return pid_t(4242);
        });
        gui_ = std::make_unique<GuiThread>();
    }
    void TearDown() override {
        gui_.reset();
        plat::shell::SetSpawner(previous_);
        sswtl::outlooktest::ResetPromptShown();
        XServerTest::TearDown();
    }

    // The web UI reports the login; the prompt, if any, follows 2 s later.
    void Login() {
        ASSERT_TRUE(gui_->Run([this] { gui_->control().OnUserLoggedIn("<Arguments/>"); }));
    }
    WindowId FindPrompt() {
        std::string out;
        // xdotool's own wait has no end; the bound only ends a hung test.
        const std::vector<std::string> argv = {"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible",
                                               "--name", std::string("^") + kTitle + "$"};
        if (server_.Run(argv, &out) != 0) return 0;
        return std::strtoull(out.c_str(), nullptr, 10);
    }
    bool Click(WindowId dialog, int id) {
        const plat::ui::DialogTemplate tmpl = sswtl::COutlookAddinDlg::Template();
        for (const auto& control : tmpl.controls) {
            if (control.id != id) continue;
            const plat::Rect r = plat::ui::DialogUnitsToPixels(tmpl, control.rect);
            // Check boxes take clicks on their box at the left.
            const int x = control.kind == plat::ui::ControlKind::CheckBox ? r.left + 6 : (r.left + r.right) / 2;
            return server_.Run({"xdotool", "mousemove", "--window", std::to_string(dialog), std::to_string(x),
                                std::to_string((r.top + r.bottom) / 2), "click", "1"}) == 0;
        }
        return false;
    }
    // Runs the GUI loop's work queue until the prompts have ended.
    bool WaitPrompts(int count) {
        const auto end = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        while (gui_->promptsDone() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            gui_->Run([] {});
        }
        return true;
    }
    std::vector<std::vector<std::string>> Opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }

    testsupport::LogCapture log_;
    outlooktest::OutlookRegistry registry_{NORV_REGISTRY_FIXTURES};
    std::unique_ptr<GuiThread> gui_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> opened_;
    plat::shell::Spawner previous_;
};

struct AnswerCase {
    const char* name;
    bool tick;
    int button;  // 0: the keys
    std::uint32_t flags;
    bool opens;
    const char* keys = "Escape";  // typed through XTEST once the prompt has the keyboard
};
void PrintTo(const AnswerCase& row, std::ostream* out) { *out << row.name; }

const AnswerCase kAnswers[] = {
    {"DownloadTicked", true, plat::ui::kIdOk, 0x7, true},
    {"DownloadUnticked", false, plat::ui::kIdOk, 0x5, true},
    {"CancelTicked", true, plat::ui::kIdCancel, 0x7, false},
    {"EscapeUnticked", false, 0, 0x5, false},
    // From Download round to the check box, ticked, then Return for Download.
    {"KeyboardTickedDownload", false, 0, 0x7, true, "Tab Tab space Return"},
    {"KeyboardTickedCancel", false, 0, 0x7, false, "shift+Tab space Escape"},
};

// Under a window manager, which gives the prompt the keyboard.
class OutlookAnswerTest : public OutlookPromptTest, public ::testing::WithParamInterface<AnswerCase> {
protected:
    OutlookAnswerTest() : OutlookPromptTest(xtest::WithOpenbox()) {}
};

TEST_P(OutlookAnswerTest, TheAnswerIsStoredAndNoSecondPromptFollows) {
    const AnswerCase& row = GetParam();
    Login();
    EXPECT_TRUE(log_.handler().Contains("OnUserLoggedIn setting TIMER_ID_PROMPT_OUTLOOK_ADDIN hwnd", norv::log::INFO));
    const WindowId dialog = FindPrompt();
    ASSERT_NE(dialog, 0u) << log_.handler().Dump();
    EXPECT_TRUE(log_.handler().Contains("OnTimer killing TIMER_ID_PROMPT_OUTLOOK_ADDIN  ", norv::log::INFO));
    if (row.tick) {
        ASSERT_TRUE(Click(dialog, sswtl::COutlookAddinDlg::kDoNotShowAgainId));
    }
    if (row.button) {
        ASSERT_TRUE(Click(dialog, row.button));
    } else {
        const auto end = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        while (std::chrono::steady_clock::now() < end &&
               std::strtoull(Tool({"xdotool", "getactivewindow"}).c_str(), nullptr, 10) != dialog) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        server_.Run(xtest::XdotoolKeys(row.keys));
    }
    ASSERT_TRUE(WaitPrompts(1));
    EXPECT_EQ(outlooktest::OutlookRegistry::Flags(), std::optional<std::uint32_t>(row.flags));
    const auto opened = Opened();
    if (row.opens) {
        EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"xdg-open", kDownload}}));
    } else {
        EXPECT_TRUE(opened.empty());
    }

    // Whatever was answered, the process asks once.
    Login();
    ASSERT_TRUE(WaitPrompts(2));
    EXPECT_EQ(log_.handler().Count("OnTimer killing TIMER_ID_PROMPT_OUTLOOK_ADDIN", norv::log::INFO), 2);
    EXPECT_EQ(Tool({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + kTitle + "$"}), "");
    EXPECT_EQ(outlooktest::OutlookRegistry::Flags(), std::optional<std::uint32_t>(row.flags));
}

INSTANTIATE_TEST_SUITE_P(Cases, OutlookAnswerTest, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(OutlookPromptTest, NoPromptWhenTheAddInIsThere) {
    registry_.Machine("outlook-12-addin-machine.reg");
    Login();
    // The detection decides at once: no timer, so nothing follows.
    EXPECT_FALSE(log_.handler().Contains("TIMER_ID_PROMPT_OUTLOOK_ADDIN"));
}

TEST_F(OutlookPromptTest, ThePromptLooksAsDesigned) {
    Login();
    const WindowId dialog = FindPrompt();
    ASSERT_NE(dialog, 0u);
    // The picture settles once the dialog is drawn; the bound only ends a
    // hung test.
    testsupport::TempDir dir;
    const std::string golden = std::string(NORV_GUI_GOLDEN_DIR) + "/outlook-addin-prompt.png";
    const std::string shot = dir.File("prompt.xwd");
    std::string verdict;
    bool same = false;
    const auto end = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!same && std::chrono::steady_clock::now() < end)
        same = testsupport::WindowMatchesGolden(server_, dialog, golden, shot, &verdict);
    EXPECT_TRUE(same) << "differing pixels: " << verdict;
    server_.Run(xtest::XdotoolKeys("Escape", dialog));
    ASSERT_TRUE(WaitPrompts(1));
}

}  // namespace
