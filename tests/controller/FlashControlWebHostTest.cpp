// The Flash control with the real web page host in a meeting window under
// Xvfb: the local embed page probes its container, receives the four
// answers in its own functions, and fills the control's area (golden
// pictures), also after a resize and from a folder whose name needs
// percent-encoding in its address; a movie call of the page gets the
// answer of the function it was relayed to.

#include <gtest/gtest.h>

#include <fstream>

#include "app/CommandLineOptions.h"
#include "app/ProcessSettings.h"
#include "controller/FlashControl.h"
#include "controller/PeerFixture.h"
#include "platform/Fs.h"
#include "platform/Window.h"
#include "support/GoldenPicture.h"
#include "support/LogCapture.h"
#include "support/XvfbServer.h"

namespace {

// Framed in red on blue: the frame lies on the edges of the control's area.
constexpr char kEmbedPage[] = R"(<html><body style="margin:0;background:#0000ff">
<div style="position:fixed;left:0;top:0;right:0;bottom:0;border:8px solid #ff0000;box-sizing:border-box"></div>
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

class FlashControlWebHostTest : public webuitest::HostDisplayTest {
 protected:
  FlashControlWebHostTest() : HostDisplayTest(800, 600) {}

  // The real web page host, on a machine that is no virtual one, with every
  // message box answered at once.
  static sswtl::FlashControl::Deps HostDeps() {
    sswtl::FlashControl::Deps deps = sswtl::FlashControl::DefaultDeps(nullptr, NORV_WEBHOST);
    deps.isVirtualMachine = [] { return false; };
    deps.messageBox = [](plat::ui::WindowId, const std::string&, const std::string&, bool) { return 1; };
    return deps;
  }
};

TEST_F(FlashControlWebHostTest, EmbedPageIsProbedAnsweredAndFillsTheControl) {
  const std::string page = dir.Write("embed.html", kEmbedPage);
  // The locally configured web UI address stands in for the service.
  process_settings::SetFlashPath("file://" + page);
  sswtl::FlashControl::ResetReportedVersions();

  CommandLineOptions options;
  options.Parse({"-skip_update"});
  {
    sswtl::FlashControl::Deps deps = HostDeps();
    deps.pluginPort = [] { return std::string("4950"); };
    deps.languageCode = [] { return std::string("en_US"); };
    sswtl::FlashControl control(deps, &options, 0);
    ASSERT_NE(control.Create(hostWindow, plat::Rect{0, 0, 800, 600}), 0u);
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

    // The page draws in its own process: each look runs this loop a while.
    std::string verdict;
    auto shows = [&](const std::string& golden) {
      return webuitest::RunUntil([&] {
        return testsupport::WindowMatchesGolden(xvfb, hostWindow, std::string(NORV_CONTROLLER_GOLDEN_DIR) + "/" + golden,
                                                dir.File("page.xwd"), &verdict);
      });
    };
    EXPECT_TRUE(shows("page-fills-control-800x600.png")) << "differing pixels: " << verdict;
    plat::ui::Place(hostWindow, plat::Rect{0, 0, 1000, 700}, plat::ui::ZOrder::Keep);
    control.Resize(plat::Rect{0, 0, 1000, 700});
    EXPECT_TRUE(shows("page-fills-control-1000x700.png")) << "differing pixels: " << verdict;
  }
  process_settings::SetFlashPath("");
}

// A web UI installed locally in a folder whose name holds spaces and
// letters beyond ASCII: the page host meets its address percent-encoded,
// and still loads it as one under the configured address.
TEST_F(FlashControlWebHostTest, AWebUiInAFolderWithSpacesAndAccentsLoads) {
  const std::string folder = dir.path() + "/Jö Doe's web UI";
  ASSERT_TRUE(plat::fs::MakeDirs(folder));
  const std::string page = folder + "/embed.html";
  std::ofstream(page) << kEmbedPage;
  process_settings::SetFlashPath("file://" + page);
  sswtl::FlashControl::ResetReportedVersions();
  CommandLineOptions options;
  options.Parse({"-skip_update"});
  {
    sswtl::FlashControl control(HostDeps(), &options, 0);
    ASSERT_NE(control.Create(hostWindow, plat::Rect{0, 0, 800, 600}), 0u);
    control.LoadFlash(sswtl::LaunchContext{});
    ASSERT_TRUE(webuitest::RunUntil([&] { return control.IsContainerProbed(); })) << log.handler().Dump();
    EXPECT_EQ(sswtl::FlashControl::GetFlashVersion(), "web");
    std::string verdict;
    EXPECT_TRUE(webuitest::RunUntil([&] {
      return testsupport::WindowMatchesGolden(xvfb, hostWindow,
                                              std::string(NORV_CONTROLLER_GOLDEN_DIR) + "/page-fills-control-800x600.png",
                                              dir.File("page.xwd"), &verdict);
    })) << "differing pixels: " << verdict;
  }
  process_settings::SetFlashPath("");
}

// The page asks its container to run its own showPanel through the relay
// and reports what its promise gave, then what a plain request gave.
constexpr char kRelayPage[] = R"(<html><body style="margin:0">
<script>
function containerResponse(v) {}
function showPanel(v) { return "shown " + v; }
window.addEventListener("load", function () {
  window.norvFlashCall('<invoke name="NorvSWF.showPanel" returntype="xml"><arguments><string>p1</string></arguments></invoke>')
    .then(function (r) {
      window.external.FlashCall("relayAnswer", String(r));
      // The prefix spelt with a character reference: the same function.
      return window.norvFlashCall('<invoke name="&#78;orvSWF.showPanel" returntype="xml"><arguments>' +
                                  '<string>p2</string></arguments></invoke>');
    })
    .then(function (r) {
      window.external.FlashCall("referenceAnswer", String(r));
      return window.norvFlashCall('<invoke name="FlashMessage" returntype="xml"><arguments><string>reloadLater</string>' +
                                  '<string></string></arguments></invoke>');
    })
    .then(function (r) { window.external.FlashCall("plainAnswer", typeof r); },
          function (e) { window.external.FlashCall("plainAnswer", "rejected " + e); });
});
</script></body></html>)";

TEST_F(FlashControlWebHostTest, ThePagesCallerGetsTheRelayedFunctionsAnswer) {
  const std::string page = dir.Write("embed.html", kRelayPage);
  process_settings::SetFlashPath("file://" + page);
  CommandLineOptions options;
  options.Parse({"-skip_update"});
  {
    sswtl::FlashControl control(HostDeps(), &options, 0);
    ASSERT_NE(control.Create(hostWindow, plat::Rect{0, 0, 800, 600}), 0u);
    control.LoadFlash(sswtl::LaunchContext{});
    ASSERT_TRUE(webuitest::RunUntil([&] { return log.handler().Contains("funcName plainAnswer"); }))
        << log.handler().Dump();
    EXPECT_TRUE(log.handler().Contains("OnJSFlashCall - funcName relayAnswer funcArgs shown p1")) << log.handler().Dump();
    EXPECT_TRUE(log.handler().Contains("OnJSFlashCall - funcName referenceAnswer funcArgs shown p2"));
    EXPECT_TRUE(log.handler().Contains("OnJSFlashCall - funcName plainAnswer funcArgs undefined")) << log.handler().Dump();
  }
  process_settings::SetFlashPath("");
}

}  // namespace
