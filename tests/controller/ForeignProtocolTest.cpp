// The command and policy ports speak the web UI protocol only, and only to
// the user who runs the client: what a web page, another protocol or another
// user's process sends over real sockets is refused before it reaches the
// dispatch, while a well-formed web UI conversation goes on byte for byte.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "controller/ControllerFixture.h"
#include "controller/UiTestSupport.h"
#include "support/OtherUserClient.h"

namespace {

using testsupport::OtherUserClient;
using uitest::kKeepAlive;
using uitest::kPong;
using uitest::UiClient;

const std::string kNul(1, '\0');
const std::string kEnd = "<norv><req><type>COMMAND</type><id>END</id><param></param></req></norv>";
const std::string kInvalid =
    "<norv><res><type>ERR_NORMAL</type><id>INVALID_MSG</id><action></action></res></norv>\n";
const char kForeignWarning[] = "not the web UI protocol";

// What a web page makes the user's browser send: curl -X POST --data-binary
// with a <norv> body, or a form / no-cors fetch of type text/plain.
std::string HttpPost(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:4949\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
         "Content-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kWebSocketUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:4949\r\nOrigin: https://evil.example\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct AttackRow {
  const char* name;
  std::string bytes;
  bool policyPort;
  // Replies the connection gets before it is closed (the frames before the
  // foreign bytes are served).
  std::vector<std::string> replies;
  int dispatched;  // messages that reach the dispatch
};

void PrintTo(const AttackRow& row, std::ostream* out) { *out << row.name; }

class ForeignProtocolTest : public uitest::ControllerTest, public ::testing::WithParamInterface<AttackRow> {};

TEST_P(ForeignProtocolTest, ClosesTheConnectionWithOneWarningAndRunsNothing) {
  const AttackRow& row = GetParam();
  auto controller = Start(true);
  UiClient attacker(row.policyPort ? policyPort_ : controller->GetUiPort());
  attacker.SendRaw(row.bytes);
  for (const std::string& reply : row.replies) EXPECT_EQ(attacker.Read(), reply);
  EXPECT_TRUE(attacker.ReadsEndOfStream());
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 0"));

  const std::vector<std::string> warnings = log_.Texts(norv::log::WARN);
  ASSERT_EQ(warnings.size(), 1u) << log_.Dump();
  EXPECT_EQ(warnings[0].rfind("Closing connection id = 0: ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find(kForeignWarning), std::string::npos) << warnings[0];
  EXPECT_EQ(log_.Count("Command from NORVWeb"), row.dispatched) << log_.Dump();
  EXPECT_EQ(log_.Count("Command from NORVWeb <req><type>COMMAND</type><id>END</id>"), 0);
  // A connection that sent nothing of the protocol never ends the session.
  if (row.dispatched == 0) {
    EXPECT_EQ(calls_->Count("watchdog.Arm"), 0);
  }

  // The client still serves its web UI.
  UiClient ui(controller->GetUiPort());
  SendKeepAlive(ui);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, ForeignProtocolTest,
    ::testing::Values(
        AttackRow{"HttpPostWithAFrameBody", HttpPost(kEnd), false, {}, 0},
        AttackRow{"HttpPostWithAFrameAndNulBody", HttpPost(kEnd + kNul), false, {}, 0},
        AttackRow{"HttpPostOnThePolicyPort", HttpPost(kEnd + kNul), true, {}, 0},
        AttackRow{"WebSocketUpgrade", kWebSocketUpgrade, false, {}, 0},
        AttackRow{"GarbageThenFrame", "hello" + kEnd + kNul, false, {}, 0},
        AttackRow{"GarbageFrameThenFrame", "hello" + kNul + kEnd + kNul, false, {}, 0},
        AttackRow{"FrameThenGarbage", kKeepAlive + kNul + "GET / HTTP/1.1\r\n\r\n" + kEnd + kNul, false, {kPong}, 1},
        AttackRow{"GarbageAfterTheElement", kKeepAlive + "\r\n\r\nGET /" + kEnd + kNul, false, {}, 0},
        AttackRow{"TwoElementsInOneFrame", kKeepAlive + kEnd + kNul, false, {}, 0}),
    [](const ::testing::TestParamInfo<AttackRow>& info) { return info.param.name; });

using WebUiConversationTest = uitest::ControllerTest;

// The exact bytes of a web UI's session: the policy request, keep-alives in
// one read and split over reads, a line feed before a NUL, the services
// state, an empty element and an unknown command.
TEST_F(WebUiConversationTest, GoesOnByteForByte) {
  auto controller = Start(false);
  {
    UiClient flash(policyPort_);
    flash.SendRaw(std::string("<policy-file-request/>") + kNul);
    EXPECT_EQ(flash.ReadAny(), controller->GetPolicyAnswer());
    EXPECT_TRUE(flash.ReadsEndOfStream());
  }
  UiClient ui(controller->GetUiPort());
  const std::string services = "<norv><req><type>COMMAND</type><id>GET_SERVICES_STATE</id><param></param></req></norv>";
  ui.SendRaw(kKeepAlive + kNul + kKeepAlive + "\n" + kNul + kKeepAlive.substr(0, 9));
  EXPECT_EQ(ui.Read(), kPong);
  EXPECT_EQ(ui.Read(), kPong);
  ui.SendRaw(kKeepAlive.substr(9) + kNul + services + kNul + "<norv/>" + kNul);
  EXPECT_EQ(ui.Read(), kPong);
  EXPECT_EQ(ui.Read(), "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param></param></res></norv>\n");
  EXPECT_EQ(ui.Read(), kInvalid);
  ui.SendRaw("<norv><req><type>COMMAND</type><id>NO_SUCH</id></req></norv>" + kNul);
  EXPECT_EQ(ui.Read(), kInvalid);
  SendKeepAlive(ui);
  EXPECT_EQ(log_.Count(kForeignWarning), 0);
}

using OtherUserTest = uitest::ControllerTest;

TEST_F(OtherUserTest, ConnectionOfAnotherUidIsClosedBeforeAnyByteIsRead) {
  auto controller = Start(true);
  for (int port : {static_cast<int>(controller->GetUiPort()), policyPort_}) {
    OtherUserClient other(port, kKeepAlive + kNul);
    const OtherUserClient::Result result = other.Wait();
    if (result.outcome == OtherUserClient::CANNOT_CHANGE_UID) {
      GTEST_SKIP() << "this test cannot change uid (it needs root, as CI has)";
    }
    EXPECT_EQ(result.outcome, OtherUserClient::CLOSED_BY_SERVER);
    EXPECT_EQ(result.received, "");
  }
  const std::vector<std::string> warnings = log_.Texts(norv::log::WARN);
  ASSERT_EQ(warnings.size(), 2u) << log_.Dump();
  for (const std::string& warning : warnings) {
    EXPECT_EQ(warning.rfind("Refusing connection from 127.0.0.1:", 0), 0u) << warning;
    EXPECT_NE(warning.find("it belongs to uid 65534, not to this user"), std::string::npos) << warning;
  }
  EXPECT_EQ(log_.Count("New controlling connection"), 0);
  EXPECT_EQ(log_.Count("Command from NORVWeb"), 0);

  // The user's own web UI is served, and its connection ids start at 0.
  UiClient ui(controller->GetUiPort());
  SendKeepAlive(ui);
  EXPECT_TRUE(log_.Contains("New controlling connection id = 0"));
}

}  // namespace
