// The hosted web UI's first steps end to end: the scripted helper, as the
// web UI, probes its container, gets the four answers in order, connects to
// the command socket at the port it was told and completes the VERSION
// handshake with a real controller.

#include <gtest/gtest.h>

#include "app/CommandLineOptions.h"
#include "controller/ControllerFixture.h"
#include "controller/FlashControl.h"
#include "controller/InvokeXml.h"
#include "controller/PeerFixture.h"

namespace {

class FlashControlSessionTest : public uitest::ControllerTest {};

TEST_F(FlashControlSessionTest, ProbeAnswersLeadTheWebUiToTheCommandSocket) {
  auto controller = Start(false);
  const std::string port = std::to_string(controller->GetUiPort());
  webuitest::FakePeer peer(
      {"hello",
       "send\tI\t<invoke name=\"FlashMessage\" returntype=\"xml\"><arguments><string>containerProbe</string>"
       "<string>&lt;Arguments&gt;&lt;norvFlashVer&gt;32.0&lt;/norvFlashVer&gt;&lt;/Arguments&gt;</string>"
       "</arguments></invoke>",
       "wait\tC\tisVirtualMachine", "norv-version"});
  CommandLineOptions options;
  options.Parse({"-no_ie"});
  sswtl::FlashControl::Deps deps;
  deps.movies = std::make_shared<norv::webui::PeerMovieFactory>(peer.Options());
  deps.isVirtualMachine = [] { return false; };
  deps.programVersion = [] { return std::string("1.10.7.0"); };
  deps.pluginPort = [port] { return port; };
  {
    sswtl::FlashControl control(deps, &options, 0);
    control.LoadFlash(sswtl::LaunchContext{"<sessionParams><domain>www.norvzederid.com</domain></sessionParams>", false});
    ASSERT_TRUE(webuitest::RunUntil([&] {
      const auto lines = peer.Received();
      return lines.size() >= 9 && lines[7].rfind("norv ", 0) == 0;
    }));
    EXPECT_TRUE(control.IsContainerProbed());
  }
  const auto lines = peer.Received();
  ASSERT_EQ(lines.size(), 9u);
  auto call = [](int id, const char* f, const std::string& v) {
    return "C " + std::to_string(id) + " " + norv::webui::BuildInvoke(f, v, "string");
  };
  EXPECT_EQ(lines[3], call(2, "containerResponse", "<sessionParams><domain>www.norvzederid.com</domain></sessionParams>"));
  EXPECT_EQ(lines[4], call(3, "containerVersion", "1.10.7.0"));
  EXPECT_EQ(lines[5], call(4, "pluginPort", port));
  EXPECT_EQ(lines[6], call(5, "isVirtualMachine", "false"));
  EXPECT_EQ(lines[7], "norv <norv><res><type>COMMAND</type><id>VERSION</id><action>1.2.3.4</action><param></param></res></norv>");
  // The probe, a call of the page, is answered once its answers have gone.
  EXPECT_EQ(lines[8], "V 1000");
  EXPECT_EQ(sswtl::FlashControl::GetFlashVersion(), "32.0");
}

}  // namespace
