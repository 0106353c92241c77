// One meeting as the web UI plays it, over a real loopback connection to the
// controller's own listener: the version handshake, START, the services
// state, STOP and END, each answered as the web UI expects. The
// screen-sharing host is a stand-in that reports STARTED and STOPPED
// through the controller's notification operations from a thread of its
// own, as the real host does.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller/CommandTestSupport.h"

namespace {

using cmdtest::Command;
using cmdtest::Notification;
using uitest::UiClient;

class SessionScriptTest : public cmdtest::CommandFixture {};

TEST_F(SessionScriptTest, ScriptedMeeting) {
  scriptedVnc_->reportEvents = true;
  auto controller = Start();
  UiClient ui(controller->GetUiPort());

  ui.Send(Command("VERSION"));
  EXPECT_EQ(ui.Read(),
            "<norv><res><type>COMMAND</type><id>VERSION</id><action>1.2.3.4</action><param></param></res></"
            "norv>\n");
  EXPECT_EQ(
      ui.Read().rfind("<norv><req><type>PL_LOG</type><id>INFO</id><param>This is Norv Zederid Windows plugin "
                      "version: ",
                      0),
      0u);
  EXPECT_EQ(ui.Read().rfind("<norv><req><type>PL_LOG</type><id>INFO</id><param>", 0), 0u);
  EXPECT_EQ(ui.Read(),
            "<norv><req><type>PL_SETTINGS</type><id>READ</id><param><NotFirstRun/></param></req></norv>");
  // A UI that has stored nothing yet answers with the key alone.
  ui.Send("<norv><res><type>PL_SETTINGS</type><id>READ</id><param><NotFirstRun/></param></res></norv>");
  ExpectNothingMore(ui);
  EXPECT_TRUE(controller->IsFirstRun());

  ui.Send(Command("START",
                  "hubhost=hub.example.com&hubport=443&bosh_hubhost=bosh.example.com&bosh_hubport=8080"
                  "&appid=APP&hostid=HOST&sharer=Ann%20Lee"));
  // The first share of a run stores the first-run setting, then reports.
  EXPECT_EQ(
      ui.Read(),
      "<norv><req><type>PL_SETTINGS</type><id>STORE</id><param><NotFirstRun>yes</NotFirstRun></param></req>"
      "</norv>");
  EXPECT_EQ(ui.Read(), Notification("STARTED"));
  // The host reports in its own time, maybe before START has finished.
  ExpectNothingMore(ui);
  EXPECT_EQ(controller->GetControllingConnectionId(), 0);
  EXPECT_FALSE(controller->IsFirstRun());
  const auto hubs = scriptedVnc_->Hubs();
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].hubhost, "hub.example.com");
  EXPECT_EQ(hubs[0].bosh_hubhost, "bosh.example.com");
  EXPECT_EQ(hubs[0].bosh_hubport, "8080");
  EXPECT_EQ(hubs[0].appid, "APP");
  EXPECT_EQ(hubs[0].hostid, "HOST");
  EXPECT_EQ(hubs[0].sharer, "Ann Lee");

  ui.Send(Command("GET_SERVICES_STATE"));
  EXPECT_EQ(ui.Read(),
            "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param><screenSharing><id>S1</id></"
            "screenSharing>"
            "</param></res></norv>\n");

  ui.Send(Command("STOP"));
  EXPECT_EQ(ui.Read(), Notification("STOPPED"));
  EXPECT_EQ(controller->GetControllingConnectionId(), -1);

  ui.Send(Command("GET_SERVICES_STATE"));
  EXPECT_EQ(ui.Read(),
            "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param></param></res></norv>\n");

  ui.Send(Command("END"));
  ASSERT_TRUE(calls_->WaitFor("gui.Close"));
  const std::vector<std::string> sharing{"gui.SetSharerName(Ann Lee)",
                                         "vnc.SetHubConnectionInfo",
                                         "gui.ShowFirstRunBalloon(1)",
                                         "gui.OnSharingEvent(1)",
                                         "vnc.Stop",
                                         "gui.OnSharingEvent(3)",
                                         "watchdog.Arm"};
  std::vector<std::string> seen;
  for (const std::string& call : calls_->calls()) {
    if (std::find(sharing.begin(), sharing.end(), call) != sharing.end()) seen.push_back(call);
  }
  EXPECT_EQ(seen, sharing);
  EXPECT_TRUE(log_.Contains("ProxyController::OnClose()"));
}

}  // namespace
