// The tray GUI's view of the web page: the Flash version the page's probe
// reports reaches the tray icon's tip at once, and the latest version the
// page reports is what "Check for Updates" compares with.

#include <gtest/gtest.h>

#include "app/ProgramVersion.h"
#include "app/TrayServices.h"
#include "controller/FlashControl.h"
#include "support/XTestSupport.h"

namespace {

class TrayServicesTest : public xtest::XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    sswtl::FlashControl::ResetReportedVersions();
  }
  void TearDown() override {
    sswtl::FlashControl::ResetReportedVersions();
    XServerTest::TearDown();
  }
};

TEST_F(TrayServicesTest, TheTipShowsTheFlashVersionThePageReported) {
  GUI gui(nullptr, MakeTrayServices());
  const plat::ui::WindowId icon = gui.TrayIconWindow();
  const std::string before = "Norv Zederid(" + GetProgramVersion() + ") Flash(unknown)";
  EXPECT_TRUE(xtest::RunUntil([&] { return Prop(icon, "_NET_WM_NAME").find('"' + before + '"') != std::string::npos; }))
      << Prop(icon, "_NET_WM_NAME");

  sswtl::FlashControl::Deps deps;
  deps.containerProbed = [&gui] { gui.RefreshTrayIcon(); };
  sswtl::FlashControl control(deps, nullptr, 0);
  control.OnJSFlashCall("containerProbe", "<Arguments><norvFlashVer>WIN 32,0,0,465</norvFlashVer></Arguments>");
  control.OnJSFlashCall("latestPluginVersion", "<Arguments><version>2.7.1</version></Arguments>");

  const std::string after = "Norv Zederid(" + GetProgramVersion() + ") Flash(WIN 32,0,0,465)";
  EXPECT_EQ(gui.TrayTip(), after);
  EXPECT_TRUE(xtest::RunUntil([&] { return Prop(icon, "_NET_WM_NAME").find('"' + after + '"') != std::string::npos; }))
      << Prop(icon, "_NET_WM_NAME");
  EXPECT_EQ(MakeTrayServices().latestPluginVersion(), "2.7.1");
}

}  // namespace
