// The updater's dialogs on a real X server, run by a stand-in for the tray
// GUI's hidden window on a GUI thread of their own, and driven with xdotool:
// the progress dialog shows the posted percentage (checked against a golden
// picture) and its Cancel stops a running worker; the Flash-failure
// dialog's ways out end the GUI loop; a manual check at the installed
// version shows "No Updates Available"; a refused package closes the
// progress dialog and says so in a box.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <ostream>

#include "gui/TrayGui.h"
#include "gui/UpdaterDialogs.h"
#include "gui/UpdaterTestSupport.h"
#include "platform/Fs.h"
#include "platform/Window.h"
#include "support/GoldenPicture.h"
#include "support/XTestSupport.h"
#include "support/XvfbServer.h"

namespace {

using namespace updatertest;
using sswtl::tray::kUpdaterFinished;

// The tray GUI's hidden window as far as the updater is concerned: its
// dialogs run here; UPDATER_FINISHED is counted.
class TrayThread : private plat::ui::WindowHandler {
public:
    // onOpen runs on the GUI thread before a progress dialog opens.
    TrayThread(std::function<Updater*()> updater, std::function<void()> onOpen)
        : updater_(std::move(updater)), onOpen_(std::move(onOpen)) {
        std::promise<void> made;
        thread_ = std::thread([this, &made] {
            hidden_ = plat::ui::Create(this);
            made.set_value();
            exit_.set_value(plat::ui::RunLoop());
            plat::ui::Destroy(hidden_);
            plat::ui::CloseThreadDisplay();
        });
        made.get_future().wait();
        ended_ = exit_.get_future();
    }
    ~TrayThread() {
        plat::ui::PostQuitTo(hidden_, 0);
        thread_.join();
    }
    WindowId window() const { return hidden_; }
    int finished() const { return finished_; }
    // The loop's exit code once it ended; nothing while it runs on.
    std::optional<int> WaitExit() {
        if (ended_.wait_for(testsupport::kHangLimit) != std::future_status::ready) return std::nullopt;
        return ended_.get();
    }
    void Post(std::uint32_t id) {
        plat::ui::Message m;
        m.id = id;
        plat::ui::Post(hidden_, std::move(m));
    }

private:
    std::optional<std::intptr_t> OnMessage(WindowId, plat::ui::Message& m) override {
        if (m.id == sswtl::tray::kOpenClientProgress && onOpen_) onOpen_();
        if (sswtl::HandleUpdaterMessage(hidden_, m, updater_())) return 0;
        if (m.id == kUpdaterFinished) ++finished_;
        return 0;
    }

    std::function<Updater*()> updater_;
    std::function<void()> onOpen_;
    std::thread thread_;
    WindowId hidden_ = 0;
    std::atomic<int> finished_{0};
    std::promise<int> exit_;
    std::future<int> ended_;
};

class UpdaterDialogsTest : public UpdaterFixture {
protected:
    void SetUp() override {
        UpdaterFixture::SetUp();
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        plat::ui::SetDisplayName(xvfb_.display());
    }
    void TearDown() override {
        tray_.reset();
        UpdaterFixture::TearDown();
        // A test may have made windows on this thread: its connection must
        // not outlive this test's server into the next test.
        plat::ui::CloseThreadDisplay();
    }

    Updater::Environment Environment() override {
        Updater::Environment env = UpdaterFixture::Environment();
        // Never a real browser: the opener refuses this address.
        env.settings.flashDownloadPage = "file:///nowhere";
        // The updater's own boxes, as the user meets them.
        env.tellUser = nullptr;
        return env;
    }

    void StartTray(std::function<void()> onOpen = nullptr) {
        tray_ = std::make_unique<TrayThread>([this] { return updater_.get(); }, std::move(onOpen));
    }
    std::string Config(const std::string& required) {
        return "wwwServer=localhost:" + std::to_string(server_.port()) + "\nappShareWinUpgradeRequired=" + required +
               "\n";
    }

    // The window whose title is exactly this, once it is mapped; 0 when
    // none came in time.
    WindowId FindWindow(const std::string& title) {
        std::string failure;
        const WindowId found = xvfb_.FindWindow({"--onlyvisible", "--name", "^" + title + "$"}, &failure);
        if (found == 0) ADD_FAILURE() << "no window \"" << title << "\": " << failure;
        return found;
    }
    // Clicks the centre of a control given in dialog units.
    bool Click(WindowId dialog, const plat::ui::DialogTemplate& tmpl, int id) {
        for (const auto& control : tmpl.controls) {
            if (control.id != id) continue;
            const plat::Rect r = plat::ui::DialogUnitsToPixels(tmpl, control.rect);
            return xvfb_.Run({"xdotool", "mousemove", "--window", std::to_string(dialog),
                              std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2),
                              "click", "1"}) == 0;
        }
        return false;
    }

    testsupport::XvfbServer xvfb_;
    std::unique_ptr<TrayThread> tray_;
};

TEST_F(UpdaterDialogsTest, TheProgressDialogShowsThePostedPercentageAndCancelStopsTheWorker) {
    ServeConfig(Config("2.8"));
    ServeSigned("/downloads/Norv_Zederid.msi", "package");
    // The package waits on the server: the worker is busy downloading.
    StartTray([this] { server_.Hold(); });
    Updater& updater = Make(Base() + "/m", false, tray_->window());
    updater.Start();
    const WindowId dialog = FindWindow("Norv Zederid");
    ASSERT_NE(dialog, 0u);
    ASSERT_TRUE(Eventually([&] { return updater.progressWindow() != 0; }));

    plat::ui::Message progress;
    progress.id = sswtl::progress::kSetPosition;
    progress.wparam = 40;
    progress.lparam = 1;
    plat::ui::Post(updater.progressWindow(), std::move(progress));

    // The picture settles once the post is drawn; the bound only ends a hung
    // test.
    const std::string golden = std::string(NORV_GUI_GOLDEN_DIR) + "/updater-progress-40.png";
    const std::string shot = temp_.File("progress.xwd");
    std::string verdict;
    const bool same = Eventually(
        [&] { return testsupport::WindowMatchesGolden(xvfb_, dialog, golden, shot, &verdict); },
        std::chrono::seconds(30));
    EXPECT_TRUE(same) << "differing pixels: " << verdict;

    ASSERT_TRUE(Click(dialog, sswtl::ProgressDialogTemplate(), plat::ui::kIdCancel));
    ASSERT_TRUE(WaitEnded());
    server_.Release();
    EXPECT_TRUE(Eventually([this] { return tray_->finished() == 1; }));
    EXPECT_EQ(updater.progressWindow(), 0u);
    EXPECT_EQ(events_.All(), std::vector<std::string>{});
    EXPECT_TRUE(log_.handler().Contains("Updater : Stopping worker thread"));
}

struct ExitCase {
    const char* name;
    int button;  // 0: the Escape key
    bool opensPage;
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class UpdaterFlashDialogTest : public UpdaterDialogsTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(UpdaterFlashDialogTest, EveryWayOutOfTheFlashFailureDialogEndsTheClient) {
    StartTray();
    Make(Base() + "/m", false, tray_->window());
    tray_->Post(sswtl::tray::kFlashUpgradeFailed);
    const WindowId dialog = FindWindow("Adobe Flash Player Installation Failed");
    ASSERT_NE(dialog, 0u);
    if (GetParam().button) {
        ASSERT_TRUE(Click(dialog, sswtl::FlashFailureDialogTemplate("file:///nowhere"), GetParam().button));
    } else {
        xvfb_.Run(xtest::XdotoolKeys("Escape", dialog));  // its status says nothing of the delivery
    }
    EXPECT_EQ(tray_->WaitExit(), std::optional<int>(0));
    EXPECT_EQ(log_.handler().LevelOf("Showing message UPGRADE_FLASH_PLAYER_FAILED"), norv::log::INFO);
    EXPECT_EQ(log_.handler().Contains("IDC_BUTTON_INSTALL_MANUALLY: could not open file:///nowhere",
                                      norv::log::ERROR),
              GetParam().opensPage);
}

INSTANTIATE_TEST_SUITE_P(Ways, UpdaterFlashDialogTest,
                         ::testing::Values(ExitCase{"Exit", sswtl::kExitId, false},
                                           ExitCase{"InstallManually", sswtl::kInstallManuallyId, true},
                                           ExitCase{"EscapeKey", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterDialogsTest, AManualCheckAtTheInstalledVersionSaysSoAndPostsNothing) {
    ServeConfig(Config("1.0"));
    Updater& updater = Make(Base() + "/m");
    ASSERT_TRUE(updater.CheckNow("2.7.1.0"));
    const WindowId box = FindWindow("No Updates Available");
    ASSERT_NE(box, 0u);
    xvfb_.Run(xtest::XdotoolKeys("Return", box));  // its status says nothing of the delivery
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(notify_.Messages().size(), 0u);
    EXPECT_TRUE(log_.handler().Contains("Manual update"));
}

// A package that fails its signature check leaves no progress dialog
// behind: the client goes on and a box says why nothing was installed.
TEST_F(UpdaterDialogsTest, ARefusedPackageClosesTheProgressDialogAndTellsTheUser) {
    ServeConfig(Config("2.8"));
    server_.SetBody("/downloads/Norv_Zederid.msi", "a tampered package");
    server_.SetBody("/downloads/Norv_Zederid.msi.sig", key_.Sign("the package"));
    StartTray();
    Updater& updater = Make(Base() + "/m", false, tray_->window());
    updater.Start();
    const WindowId box = FindWindow("Update Failed");
    ASSERT_NE(box, 0u) << Log();
    EXPECT_EQ(tray_->finished(), 1);
    EXPECT_EQ(updater.progressWindow(), 0u);
    std::string out;
    EXPECT_NE(xvfb_.Run({"xdotool", "search", "--onlyvisible", "--name", "^Norv Zederid$"}, &out), 0) << out;
    xvfb_.Run(xtest::XdotoolKeys("Return", box));  // its status says nothing of the delivery
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(events_.All(), std::vector<std::string>{});
}

// "Check for Updates" that cannot reach the update service, or cannot read
// its answer, says so instead of leaving the user who asked with nothing.
struct ManualFailureCase {
    const char* name;
    int status;          // of the configuration's request
    const char* config;  // served with 200
    const char* golden;
};
void PrintTo(const ManualFailureCase& c, std::ostream* os) { *os << c.name; }

class UpdaterManualFailureTest : public UpdaterDialogsTest,
                                 public ::testing::WithParamInterface<ManualFailureCase> {};

TEST_P(UpdaterManualFailureTest, AFailedCheckForUpdatesTellsTheUser) {
    const ManualFailureCase& row = GetParam();
    if (row.status != 200) {
        server_.SetStatus(row.status);
    } else {
        ServeConfig(row.config);
    }
    Updater& updater = Make(Base() + "/m");
    ASSERT_TRUE(updater.CheckNow("9.9"));
    const WindowId box = FindWindow("Update Failed");
    ASSERT_NE(box, 0u) << Log();
    const std::string golden = std::string(NORV_GUI_GOLDEN_DIR) + "/" + row.golden;
    const std::string shot = temp_.File("box.xwd");
    std::string verdict;
    EXPECT_TRUE(Eventually([&] { return testsupport::WindowMatchesGolden(xvfb_, box, golden, shot, &verdict); },
                           std::chrono::seconds(30)))
        << "differing pixels: " << verdict;
    xvfb_.Run(xtest::XdotoolKeys("Return", box));  // its status says nothing of the delivery
    ASSERT_TRUE(WaitEnded());
    EXPECT_FALSE(log_.handler().Contains("Installed plugin version"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UpdaterManualFailureTest,
    ::testing::Values(ManualFailureCase{"ServiceAnswers404", 404, "", "updater-check-not-reached.png"},
                      ManualFailureCase{"NoWebServer", 200, "appShareWinUpgradeRequired=9.0\n",
                                        "updater-check-not-read.png"}),
    [](const auto& info) { return std::string(info.param.name); });

// "Check for Updates" compares with the version the web page reported: at
// the installed one it says so and fetches nothing but the configuration.
TEST_F(UpdaterDialogsTest, CheckForUpdatesAtThePagesVersionSaysSoWithoutDownloading) {
    ServeConfig(Config("1.0"));
    ServeSigned("/downloads/Norv_Zederid.msi", "package");
    TrayServices services;
    services.latestPluginVersion = [] { return std::string("2.7.1"); };
    GUI gui(nullptr, std::move(services));
    Updater& updater = Make(Base() + "/m", false, gui.GetMainWindow());
    gui.SetUpdater(&updater);
    gui.CheckForUpdates();
    const WindowId box = FindWindow("No Updates Available");
    ASSERT_NE(box, 0u) << Log();
    xvfb_.Run(xtest::XdotoolKeys("Return", box));  // its status says nothing of the delivery
    ASSERT_TRUE(WaitEnded());
    testsupport::HttpsTestServer::Request request;
    ASSERT_TRUE(server_.WaitForRequest(request, testsupport::kHangLimit));
    EXPECT_EQ(request.target.substr(0, request.target.find('?')), "/swf/config.ini");
    EXPECT_FALSE(server_.WaitForRequest(request, std::chrono::milliseconds(0))) << request.target;
    EXPECT_TRUE(log_.handler().Contains("Latest plugin version: 2.7.1"));
}

}  // namespace
