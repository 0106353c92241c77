// The order in which a web UI message is offered to the consumers, the
// keep-alive answer, and what becomes of messages that nobody takes. Over a
// real loopback connection to the controller's own listener.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "app/ProcessSettings.h"
#include "controller/CommandTestSupport.h"
#include "log/LogUploader.h"

namespace {

using cmdtest::Command;
using cmdtest::kInvalid;
using cmdtest::kKeepAlive;
using cmdtest::kPong;
using uitest::UiClient;

class DispatchTest : public cmdtest::CommandFixture {};

struct Row {
  const char* name;
  std::string message;
  std::string audioTakes;  // the id the audio controller takes
  int callback;            // a callback for res/COMMAND/X: -1 none, else its result
  std::string reply;       // the answer; "" when none may come
  std::string call;        // what a stand-in recorded; "" for none
  std::string logLine;     // a line the dispatch logged; "" for none
  std::string notCall;     // what must not have happened
};

// ctest lists the case by its name.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class DispatchOrderTest : public cmdtest::CommandFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(DispatchOrderTest, FirstConsumerTakesIt) {
  const Row& row = GetParam();
  audio_->takesId = row.audioTakes;
  auto controller = Start();
  if (row.callback >= 0) {
    const bool result = row.callback == 1;
    controller->RegisterCallback(MessageSignature(1, "COMMAND", "X"),
                                 [result](const ActionRequest*) { return result; });
  }
  UiClient client(controller->GetUiPort());
  client.Send(row.message);
  if (!row.reply.empty()) {
    EXPECT_EQ(client.Read(), row.reply);
  }
  ExpectNothingMore(client);
  if (!row.call.empty()) {
    EXPECT_EQ(calls_->Count(row.call), 1) << row.call;
  }
  if (!row.notCall.empty()) {
    EXPECT_EQ(calls_->Count(row.notCall), 0) << row.notCall;
  }
  if (!row.logLine.empty()) {
    EXPECT_TRUE(log_.Contains(row.logLine)) << log_.Dump();
  }
}

const std::string kSettingsAnswer =
    "<norv><res><type>PL_SETTINGS</type><id>READ</id><param><NotFirstRun>yes</NotFirstRun></param></res></"
    "norv>";

INSTANTIATE_TEST_SUITE_P(
    Rows, DispatchOrderTest,
    ::testing::Values(
        // A command the audio controller knows never reaches the command table.
        Row{"AudioBeforeCommands", Command("GET_SERVICES_STATE"), "GET_SERVICES_STATE", -1, "",
            "audio.took(COMMAND/GET_SERVICES_STATE)", "The Audio controller processed the message.", ""},
        Row{"CallbackBeforeAudio", "<norv><res><type>COMMAND</type><id>X</id></res></norv>", "X", 1, "", "",
            "Suscriber processed the message.", "audio.took(COMMAND/X)"},
        // A callback that declines passes the message on.
        Row{"DecliningCallbackPassesOn", "<norv><res><type>COMMAND</type><id>X</id></res></norv>", "X", 0, "",
            "audio.took(COMMAND/X)", "", ""},
        Row{"VideoTakesSettings", kSettingsAnswer, "", -1, "", "video.took(PL_SETTINGS/READ)",
            "The Video controller processed the message.", ""},
        // The uploader answers itself: the URL is not on the allow-list.
        Row{"UploaderTakesItsCommand",
            Command("SEND_PLUGIN_LOGS", "<url>https://elsewhere.example.org/up</url>"), "", -1,
            LogUploader::kFailureReply, "", "The Log uploader processed the message.", ""},
        Row{"StatisticsTakeTheirCommand", Command("START_STATISTICS", "<report_timeout>30</report_timeout>"),
            "", -1, "", "", "The Statistics controller processed the message.", ""},
        Row{"DialogsGoToTheGui",
            "<norv><req><type>ALERT</type><action1>OK</action1><id>A1</id><display>Hi</display></req></norv>",
            "", -1, "", "gui.ShowDialog(ALERT/A1)", "", ""},
        Row{"MeetingRequestGoesToTheGui",
            "<norv><req><type>REQUEST</type><id>R1</id><action1>Join</action1><display>Hi</display></req></norv>",
            "", -1, "", "gui.ShowDialog(REQUEST/R1)", "", ""},
        Row{"UnexpectedResponseIsOnlyLogged",
            "<norv><res><type>REQUEST</type><id>RC_GET_CTRL_LIST</id><action>a</action></res></norv>", "", -1,
            "", "", "Not handled response from Flash!!! <type>REQUEST</type>",
            "gui.ShowDialog(REQUEST/RC_GET_CTRL_LIST)"},
        Row{"UnknownTypeIsInvalid", "<norv><req><type>BOGUS</type><id>X</id></req></norv>", "", -1, kInvalid,
            "", "This message was not processed: BOGUS/X", ""},
        Row{"UnknownCommandIsInvalid", Command("NO_SUCH_COMMAND"), "", -1, kInvalid, "",
            "wrong id:NO_SUCH_COMMAND", ""},
        // Parsing comes first, before the keep-alive answer.
        Row{"KeepAliveWithoutIdIsInvalid", "<norv><req><type>KEEP_ALIVE</type></req></norv>", "", -1,
            kInvalid, "", "missing tag: id", ""}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST_F(DispatchTest, StatisticsStartWithInitAndRestartOnTheirCommand) {
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  ExpectNothingMore(client);
  // The default schedule's first wait, armed by Init.
  ASSERT_TRUE(timer_->WaitForWaits(1));
  const int before = timer_->Waits();
  client.Send(Command("START_STATISTICS", "<report_timeout>30</report_timeout>"));
  ExpectNothingMore(client);
  EXPECT_TRUE(timer_->WaitForWaits(before + 1));
}

// The reports reach the web UI through the send function the controller
// gave the collector.
TEST_F(DispatchTest, StatisticsReportReachesTheWebUi) {
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  ExpectNothingMore(client);
  ASSERT_TRUE(timer_->WaitForWaits(1));
  timer_->Fire();
  const std::string report = client.Read();
  EXPECT_EQ(report.rfind("<norv><req><type>COMMAND</type><id>SYSTEM_INFO</id><param>", 0), 0u) << report;
  EXPECT_NE(report.find("cpu"), std::string::npos) << report;
}

class KeepAliveTest : public cmdtest::CommandFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    process_settings::PingPongDisabled().store(false);
    CommandFixture::TearDown();
  }
};

// The setting is read after the PONG has gone, so it is set before any
// keep-alive arrives.
TEST_P(KeepAliveTest, AnsweredInEitherFormAndFollowedByTheStopRequestWhenPingPongIsDisabled) {
  const std::string kDisable =
      "<norv><req><type>COMMAND</type><id>DISABLE_PING_PONG</id><param></param></req></norv>\n";
  const bool disabled = GetParam();
  process_settings::PingPongDisabled().store(disabled);
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  for (const std::string& message :
       {kKeepAlive, std::string("<norv><res><type>KEEP_ALIVE</type><id>ANY</id></res></norv>")}) {
    client.Send(message);
    EXPECT_EQ(client.Read(), kPong) << message;
    if (disabled) {
      EXPECT_EQ(client.Read(), kDisable) << message;
    }
  }
  EXPECT_EQ(log_.Count("Asking Flash to stop ping/pong messages."), disabled ? 2 : 0);
  // Nothing else was offered a keep-alive.
  EXPECT_EQ(calls_->Count("video.took(KEEP_ALIVE/PING)"), 0);
}

INSTANTIATE_TEST_SUITE_P(PingPong, KeepAliveTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Disabled" : "Enabled");
                         });

// Without a video controller the UI's settings reach the controller's map.
TEST_F(DispatchTest, SettingsFillTheMapWithoutAVideoController) {
  cmdtest::Members members;
  members.video = false;
  auto controller = Start(members);
  UiClient client(controller->GetUiPort());
  const auto settings = [](const std::string& param) {
    return "<norv><req><type>PL_SETTINGS</type><id>STORE</id><param>" + param + "</param></req></norv>";
  };
  client.Send(settings("<a>1</a><b>2</b>"));
  ExpectNothingMore(client);
  EXPECT_EQ(controller->GetUiSettings(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  client.Send(settings("<a>3</a>"));
  ExpectNothingMore(client);
  EXPECT_EQ(controller->GetUiSettings(), (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  client.Send(settings("<c/>"));
  ExpectNothingMore(client);  // no INVALID_MSG
  EXPECT_EQ(controller->GetUiSettings(),
            (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}, {"c", ""}}));
}

// A secret in an unexpected response is not written to the log.
TEST_F(DispatchTest, UnexpectedResponseIsLoggedWithoutItsSecrets) {
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  client.Send(
      "<norv><res><type>REQUEST</type><id>X</id><param><password>hunter2</password></param></res></norv>");
  ExpectNothingMore(client);
  EXPECT_TRUE(log_.Contains("Not handled response from Flash!!!", norv::log::WARN));
  EXPECT_FALSE(log_.Contains("hunter2"));
}

}  // namespace
