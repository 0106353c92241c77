// The sharing session behind the real controller and its command socket:
// the web UI's commands reach it and its reports come back as messages.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SessionDoubles.h"
#include "app/ProcessSettings.h"
#include "controller/ControllerFixture.h"
#include "utilities/ThreadPool.h"
#include "vnc_server/VNCServerImpl.h"

namespace {

using namespace sessiontest;
using uitest::UiClient;

std::string Command(const std::string& id, const std::string& param = std::string()) {
  return "<norv><req><type>COMMAND</type><id>" + id + "</id><param>" + param + "</param></req></norv>";
}
std::string Answer(const std::string& type, const std::string& id) {
  return "<norv><res><type>" + type + "</type><id>" + id + "</id><action></action></res></norv>\n";
}

// The next message that is not a log line for the web UI.
std::string ReadMessage(UiClient& ui) {
  for (;;) {
    std::string message = ui.Read();
    if (message.rfind("<norv><req><type>PL_LOG</type>", 0) != 0) return message;
  }
}

class ControllerSessionTest : public uitest::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    pool_.Start(7, 0, {});
    ProxyController::Options options;
    options.makeVncServer = [this]() -> std::shared_ptr<VNCServer> {
      VNCServerOptions session;
      session.createCapture = [this] { return std::make_shared<FakeCapture>(calls_); };
      session.createReflector = [this](const std::shared_ptr<IParticipantManager>&) { return reflector_; };
      session.pool = &pool_;
      session.network.timers = [this] { return timers_.Factory(); };
      session.openInput = [] { return std::make_unique<AcceptingInput>(); };
      return VNCServerImpl::Create(std::move(session));
    };
    Start(false, options);
    controller_->SetFirstRun(false);
  }
  void TearDown() override {
    controller_->OnClose();
    ControllerTest::TearDown();
    pool_.Stop();
  }

  std::string StartParam() const {
    return "hubhost=127.0.0.1&hubport=" + std::to_string(hub_.Port()) + "&appid=APP&hostid=HOST";
  }

  // START and the hub's side of it, up to the answer given.
  std::unique_ptr<HubPeer> Start(UiClient& ui, const std::string& answer) {
    ui.Send(Command("START", StartParam()));
    std::unique_ptr<HubPeer> peer = hub_.Accept();
    if (!peer) return nullptr;
    EXPECT_EQ(peer->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
    peer->Write(answer);
    return peer;
  }

  using uitest::ControllerTest::Start;

  ThreadPool pool_;
  HubStandIn hub_;
  HeldTimers timers_;
  Recorder calls_;
  std::shared_ptr<RecordingReflector> reflector_ = std::make_shared<RecordingReflector>(calls_);
};

TEST_F(ControllerSessionTest, SharingThroughTheCommandSocket) {
  UiClient ui(controller_->GetUiPort());
  std::unique_ptr<HubPeer> peer = Start(ui, HubResponse(200, "OK"));
  ASSERT_TRUE(peer);
  EXPECT_EQ(ReadMessage(ui), Answer("COMMAND", "STARTED"));

  ui.Send(Command("GET_SERVICES_STATE"));
  EXPECT_EQ(ReadMessage(ui),
            "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param><screenSharing><id>APP</id></"
            "screenSharing></param></res></norv>\n");

  ui.Send(Command("SUSPEND"));
  EXPECT_EQ(ReadMessage(ui), Answer("COMMAND", "SUSPENDED"));
  ui.Send(Command("RESUME"));
  EXPECT_EQ(ReadMessage(ui), Answer("COMMAND", "RESUMED"));
  ui.Send(Command("RC_ENABLE", "Bob"));
  EXPECT_EQ(ReadMessage(ui), Answer("COMMAND", "RC_ENABLED"));

  ui.Send(Command("STOP"));
  EXPECT_EQ(ReadMessage(ui), Answer("COMMAND", "RC_DISABLED"));
  EXPECT_EQ(ReadMessage(ui), Answer("COMMAND", "STOPPED"));
  EXPECT_TRUE(peer->WaitForClose());
  ui.Send(Command("GET_SERVICES_STATE"));
  EXPECT_EQ(ReadMessage(ui), "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param></param></res></norv>\n");
}

TEST_F(ControllerSessionTest, InvalidUserEndsTheSession) {
  UiClient ui(controller_->GetUiPort());
  std::unique_ptr<HubPeer> peer = Start(ui, std::string("\x00\x07\x01\x00\x00\xc8\x00\x00\x00", 9));
  ASSERT_TRUE(peer);
  EXPECT_EQ(ReadMessage(ui), Answer("ERR_NORMAL", "INVALID_USR"));
  // The controller's hub-disconnect action stops the session.
  EXPECT_EQ(ReadMessage(ui), Answer("COMMAND", "STOPPED"));
  EXPECT_TRUE(peer->WaitForClose());
}

// A hub refuses and closes at once, as hubs do: the web UI hears the
// refusal and the stop once, and no hub error of another route after them.
TEST_F(ControllerSessionTest, AHubThatRefusesAndClosesIsReportedOnce) {
  struct Row {
    std::string answer;
    const char* type;
    const char* id;
  };
  const Row rows[] = {{std::string("\x00\x07\x01\x00\x00\xc8\x00\x00\x00", 9), "ERR_NORMAL", "INVALID_USR"},
                      {HubResponse(200, "OK", 1), "ERR_CRITICAL", "HUB_UNSUPPORTED_VERSION"}};
  UiClient ui(controller_->GetUiPort());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    std::unique_ptr<HubPeer> peer = Start(ui, row.answer);
    ASSERT_TRUE(peer);
    peer->Close();
    EXPECT_EQ(ReadMessage(ui), Answer(row.type, row.id));
    EXPECT_EQ(ReadMessage(ui), Answer("COMMAND", "STOPPED"));
    // Whatever the session still had to say has come before this answer.
    ui.Send(Command("GET_SERVICES_STATE"));
    EXPECT_EQ(ReadMessage(ui),
              "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param></param></res></norv>\n");
  }
}

// With "quit" the session is not stopped: until the client has ended, the
// refusing hub's close or silence must not lead to another route, whose
// failure would reach the web UI as a second, different error.
TEST_F(ControllerSessionTest, ARefusingHubIsLetGoWhenTheClientQuits) {
  struct Quit {
    Quit() { process_settings::HubDisconnectAction().store(process_settings::HUB_DISCONNECT_QUIT); }
    ~Quit() { process_settings::HubDisconnectAction().store(process_settings::HUB_DISCONNECT_STOP); }
  } quit;
  UiClient ui(controller_->GetUiPort());
  std::unique_ptr<HubPeer> peer = Start(ui, std::string("\x00\x07\x01\x00\x00\xc8\x00\x00\x00", 9));
  ASSERT_TRUE(peer);
  EXPECT_EQ(ReadMessage(ui), Answer("ERR_NORMAL", "INVALID_USR"));
  EXPECT_TRUE(peer->WaitForClose());
  ui.Send(Command("GET_SERVICES_STATE"));
  EXPECT_EQ(ReadMessage(ui).rfind("<norv><res><type>COMMAND</type><id>SERVICES_STATE</id>", 0), 0u);
}

}  // namespace
