// The Flash control with the real web page host in a meeting window under
// Xvfb: the local embed page probes its container, receives the four
// answers in its own functions, and fills the control's area.

#include <gtest/gtest.h>

#include "app/CommandLineOptions.h"
#include "app/ProcessSettings.h"
#include "controller/FlashControl.h"
#include "controller/PeerFixture.h"
#include "platform/Window.h"
#include "support/LogCapture.h"
#include "support/RootScreenshot.h"
#include "support/XvfbServer.h"

namespace {

constexpr char kEmbedPage[] = R"(<html><body style="margin:0;background:#0000ff">
<script>
var received = [];
function containerResponse(v) { received.push("response:" + v); }
function containerVersion(v) { received.push("version:" + v); }
function pluginPort(v) { received.push("port:" + v); }
function isVirtualMachine(v) { received.push("vm:" + v); }
window.addEventListener("load", function () {
  window.external.FlashCall("containerProbe", "<Arguments><norvFlashVer>web</norvFlashVer></Arguments>");
});
</script></body></html>)";

TEST(FlashControlWebHostTest, EmbedPageIsProbedAnsweredAndFillsTheControl) {
  testsupport::XvfbServer::Options xo;
  xo.width = 1280;
  xo.height = 1024;
  testsupport::XvfbServer xvfb(xo);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  plat::ui::SetDisplayName(xvfb.display());
  testsupport::LogCapture log;
  testsupport::TempDir dir;
  const std::string page = dir.Write("embed.html", kEmbedPage);
  // The locally configured web UI address stands in for the service.
  process_settings::SetFlashPath("file://" + page);
  sswtl::FlashControl::ResetReportedVersions();

  webuitest::NullHandler handler;
  plat::ui::WindowSpec spec;
  spec.className = "Zederid window";
  spec.rect = plat::Rect{0, 0, 800, 600};
  spec.style = plat::ui::kStyleVisible | plat::ui::kStylePopup;
  const plat::ui::WindowId meeting = plat::ui::Create(spec, &handler);
  ASSERT_NE(meeting, 0u);
  CommandLineOptions options;
  options.Parse({"-skip_update"});
  {
    sswtl::FlashControl::Deps deps = sswtl::FlashControl::DefaultDeps(nullptr, NORV_WEBHOST);
    deps.isVirtualMachine = [] { return false; };
    deps.pluginPort = [] { return std::string("4950"); };
    deps.languageCode = [] { return std::string("en_US"); };
    deps.messageBox = [](plat::ui::WindowId, const std::string&, const std::string&, bool) { return 1; };
    sswtl::FlashControl control(deps, &options, 0);
    ASSERT_NE(control.Create(meeting, plat::Rect{0, 0, 800, 600}), 0u);
    control.LoadFlash(sswtl::LaunchContext{});
    ASSERT_TRUE(webuitest::RunUntil([&] { return control.IsContainerProbed(); })) << log.handler().Dump();
    EXPECT_TRUE(control.IsFlashLoaded());
    EXPECT_EQ(sswtl::FlashControl::GetFlashVersion(), "web");
    // What the page's own functions received, in order.
    ASSERT_TRUE(control.CallFunction("test", "eval", "received.join('|')", "string"));
    EXPECT_TRUE(log.handler().Contains(
        "reponse is <string>response:&lt;sessionParams&gt;&lt;localization&gt;en_US&lt;/localization&gt;"
        "&lt;/sessionParams&gt;|version:L8.E.S.T|port:4950|vm:false</string>"))
        << log.handler().Dump();

    const std::string ppm = dir.File("shot.ppm");
    EXPECT_TRUE(webuitest::RunUntil([&] {
      testsupport::RootScreenshot shot;
      return testsupport::GrabRoot(xvfb, ppm, shot) && shot.At(2, 2) == 0x0000FF && shot.At(400, 300) == 0x0000FF &&
             shot.At(797, 597) == 0x0000FF;
    }));
  }
  process_settings::SetFlashPath("");
  plat::ui::Destroy(meeting);
  plat::ui::CloseThreadDisplay();
  plat::ui::SetDisplayName("");
}

}  // namespace
