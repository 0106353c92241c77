// What the control bar shows after the web UI pauses and unpauses a share,
// seen on the screen: the real GUI shell and the real bar under a
// compositing manager, driven by the real controller from a test web UI on a
// loopback connection. The recording VNC server stands in for the sharing
// host, whose reports the test makes as the host would.

#include <gtest/gtest.h>

#include <csignal>

#include "app/GuiControllerAdapter.h"
#include "controller/ControllerFixture.h"
#include "gui/BarTestSupport.h"
#include "gui/Gui.h"
#include "gui/WtlFancyGui.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestClient.h"
#include "support/XTestSupport.h"

namespace {

using namespace std::chrono_literals;
using sswtl::WtlFancyGui;

constexpr std::uint32_t kRoot = 0x4080C0;
constexpr std::uint32_t kSharingGreen = 0x2E9E3E;
constexpr std::uint32_t kSuspendedBlue = 0x3060C0;
constexpr std::uint32_t kPausedRed = 0xC03030;

class SharingStateOnScreenTest : public xtest::XServerTest {
 protected:
  SharingStateOnScreenTest() : XServerTest(xtest::WithCompositor(1600, 900)) {}

  void SetUp() override {
    XServerTest::SetUp();
    wallpaper_ = std::make_unique<testsupport::XTestClient>(server_.display());
    ASSERT_TRUE(wallpaper_->SetRootWallpaper(kRoot));
    io_ = uitest::StartIOThreadWithoutSigchld();
    controller_ = uitest::StartControllerWithRecordingHost(vncCalls_);
    port_ = controller_->GetUiPort();

    const auto adapter = std::make_shared<GuiControllerAdapter>(controller_);
    gui_ = std::make_shared<sswtl::Gui>(adapter, nullptr);
    WtlFancyGui::Services services;
    services.gui = gui_.get();
    services.controller = adapter;
    services.displayedName = [gui = gui_.get()] { return gui->GetDisplayedName(); };
    services.hasController = [gui = gui_.get()] { return gui->HasController(); };
    services.primaryMonitorIndex = [] { return 0; };
    services.windows = std::make_shared<bartest::FixedTitles>();
    bar_ = sswtl::MakeWtlFancyGui(std::move(services), 0, clock_.Factory());
    ASSERT_NE(bar_, nullptr);
    gui_->AttachWindows(0, bar_->window());
    controller_->SetGui(gui_);
  }
  void TearDown() override {
    if (controller_) controller_->SetGui(nullptr);
    controller_.reset();
    if (io_) io_->Stop();
    gui_.reset();
    bar_.reset();
    wallpaper_.reset();
    XServerTest::TearDown();
  }

  // The banner's colour once the compositor shows want there (the bound
  // only ends a hung test); the last colour read otherwise.
  long long BannerShows(std::uint32_t want) {
    const plat::Rect bar = plat::ui::WindowRect(bar_->window());
    testsupport::RootScreenshot screen;
    long long got = -1;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      xtest::RunUntil([] { return false; }, 100ms);
      if (!testsupport::GrabRoot(server_, dir_.path() + "/screen.ppm", screen)) continue;
      got = screen.At(bar.left + 57, bar.top + 50);
      if (testsupport::NearRgb(got, want)) break;
    }
    return got;
  }
  static std::string Command(const std::string& id) {
    return "<norv><req><type>COMMAND</type><id>" + id + "</id></req></norv>";
  }

  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
  fancytest::FakeClock clock_;
  std::shared_ptr<uitest::CallLog> vncCalls_ = std::make_shared<uitest::CallLog>();
  std::unique_ptr<testsupport::XTestClient> wallpaper_;
  std::shared_ptr<IOThread> io_;
  std::shared_ptr<ProxyController> controller_;
  std::shared_ptr<sswtl::Gui> gui_;
  std::unique_ptr<WtlFancyGui> bar_;
  int port_ = 0;
};

struct UnpauseCase {
  const char* name;
  // What the sharing host reports between the web UI's pause and its
  // unpause, after a suspension before the pause: nothing, or the resume.
  bool resumedWhilePaused;
  std::uint32_t banner;
  int barState;
};

TEST_F(SharingStateOnScreenTest, AnUnpauseFromTheWebUiShowsTheSuspensionThatIsStillThere) {
  const UnpauseCase cases[] = {
      {"still suspended", false, kSuspendedBlue, IGUI::BAR_SUSPENDED},
      {"resumed while paused", true, kSharingGreen, IGUI::BAR_SHARING},
  };
  uitest::UiClient ui(port_);
  ASSERT_NO_FATAL_FAILURE(uitest::StartShareFromPage(ui, *vncCalls_));
  controller_->OnSharingStarted(-1);
  ASSERT_TRUE(xtest::RunUntil([&] { return bar_->GetState() == IGUI::BAR_SHARING; }));

  for (const UnpauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The web UI suspends the share and the host reports it suspended.
    controller_->OnSharingSuspended(-1);
    ASSERT_TRUE(xtest::RunUntil([&] { return bar_->GetState() == IGUI::BAR_SUSPENDED; }));

    ui.Send(Command("PAUSE_SS"));
    ASSERT_TRUE(xtest::RunUntil([&] { return bar_->GetState() == IGUI::BAR_PAUSED; }));
    EXPECT_TRUE(testsupport::NearRgb(BannerShows(kPausedRed), kPausedRed));
    if (c.resumedWhilePaused) controller_->OnSharingResumed(-1);

    ui.Send(Command("UNPAUSE_SS"));
    ASSERT_TRUE(xtest::RunUntil([&] { return bar_->GetState() != IGUI::BAR_PAUSED; }));
    EXPECT_EQ(bar_->GetState(), c.barState);
    const long long banner = BannerShows(c.banner);
    EXPECT_TRUE(testsupport::NearRgb(banner, c.banner)) << std::hex << banner;

    // Back to sharing for the next case.
    if (!c.resumedWhilePaused) controller_->OnSharingResumed(-1);
    ASSERT_TRUE(xtest::RunUntil([&] { return bar_->GetState() == IGUI::BAR_SHARING; }));
  }
}

}  // namespace
