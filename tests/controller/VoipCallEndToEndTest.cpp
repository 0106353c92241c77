// A call started by the web UI over the <norv> socket, through the
// controller's dispatch and the real audio controller to the real VoIP engine
// and SIP stack, against sipp; the media side is the recording double.

#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "controller/CommandTestSupport.h"
#include "support/EngineCallSupport.h"
#include "support/FakeMuxServer.h"
#include "support/LogCapture.h"
#include "support/MediaCallLog.h"
#include "support/ProcessThreadPool.h"
#include "support/RecordingRtpEngine.h"
#include "support/SippPeer.h"
#include "support/SippScenarios.h"
#include "support/TempDir.h"
#include "platform/NetAddress.h"
#include "platform/UniqueFd.h"
#include "support/HangLimit.h"
#include "transport/GetClientTransport.h"
#include "voip/AudioController.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

namespace {

using cmdtest::Command;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineMgr;
using norv::impl::VoipEngineSettings;
using testsupport::SippPeer;
using uitest::UiClient;

const std::string kScenarios = NORV_SIPP_SCENARIOS;

class VoipCallEndToEndTest : public uitest::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    testsupport::StartProcessThreadPool();
    saved_ = VoipEngineConfig::Instance().Snapshot();
    VoipEngineConfig::Instance().Update(testsupport::UseLoopbackCallSettings);
    media_->SetCodecs(testsupport::CallCodecs());
    media_->SetDevices({{0, "Mic", "in"}}, {{0, "Speaker", "out"}});
    testsupport::RecordingRtpEngine::Install(media_);
    VoipEngineMgr::Instance().SetEngineMaker(nullptr);
  }
  void TearDown() override {
    ControllerTest::TearDown();
    EXPECT_TRUE(log_.WaitFor("~AudioController"));
    // The next call opens its own connection to its own transport server.
    norv::transport::ResetClientTransport();
    mux_.reset();
    testsupport::RecordingRtpEngine::Uninstall();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) { f = saved_; });
  }

  std::shared_ptr<ProxyController> StartWithAudio() {
    ProxyController::Options options;
    options.makeAudioController = [] { return std::make_shared<AudioController>(); };
    return Start(false, options);
  }
  // more: further elements of the command's param.
  static std::string StartCall(const SippPeer& sipp, const std::string& more = "") {
    return Command("START_VOIP_CALL", "<uri>" + sipp.Target() +
                                          "</uri><auth_token>s3cret-key</auth_token><name>Ann</name>"
                                          "<microphone><handle>0</handle><gain>70</gain></microphone>" +
                                          more);
  }

  // A call over TCP whose SIP goes through the relaying transport server the
  // web UI names, forced by the settings or for the re-dial after a refusal;
  // the web UI ends it.
  void CallThroughTheTransportServer(bool forced, const std::string& scenario,
                                     const std::vector<std::string>& sippArguments);

  // Reads messages until each fragment was in one of them or the reads
  // time out; answers every message read.
  // Only the hang limit ends the wait: a loaded machine may keep the client
  // quiet for longer than one read's time-out.
  static std::vector<std::string> ReadUntil(UiClient& ui, const std::vector<std::string>& fragments) {
    std::vector<std::string> got;
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!HasAll(got, fragments) && std::chrono::steady_clock::now() < limit) {
      const std::string message = ui.Read();
      if (message == "<closed>") break;
      if (message != "<timeout>") got.push_back(message);
    }
    return got;
  }
  static bool HasAll(const std::vector<std::string>& got, const std::vector<std::string>& fragments) {
    for (const std::string& fragment : fragments) {
      const auto found = std::find_if(got.begin(), got.end(), [&](const std::string& message) {
        return message.find(fragment) != std::string::npos;
      });
      if (found == got.end()) return false;
    }
    return true;
  }

  VoipEngineSettings saved_;
  std::unique_ptr<testsupport::FakeMuxServer> mux_;
  std::shared_ptr<testsupport::MediaCallLog> media_ = std::make_shared<testsupport::MediaCallLog>();
};

const char kStarted[] =
    "<norv><res><type>COMMAND</type><id>VOIP_CALL_STARTED</id><action></action><param><gain>70</gain>"
    "<volume></volume></param></res></norv>\n";
const char kNoServices[] =
    "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param></param></res></norv>\n";
// SIP runs over its own transport (TLS or plain), not the transport library.
const char kSipOwnTransport[] =
    "<norv><res><type>NOTIFICATION</type><id>VOIP_QUALITY_CHANGE</id><action>OnChangeSipTransport</action>"
    "<param><transport>SSL</transport></param></res></norv>\n";

// The web UI starts the call, the peer answers and later hangs up: the UI
// hears of the end with the peer's status.
TEST_F(VoipCallEndToEndTest, TheWebUiStartsACallThatThePeerEnds) {
  SippPeer sipp(kScenarios + "/peer_bye.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  ui.Send(StartCall(sipp));
  // The end comes with the call's last information, in either order.
  const std::vector<std::string> wanted{
      kStarted, kSipOwnTransport,
      "<norv><res><type>COMMAND</type><id>VOIP_CALL_STOPPED</id><action></action><param><code>200</code>"
      "<reason>Session Terminated</reason></param></res></norv>\n",
      "<id>SEND_CALL_INFO</id><param>\n <item><name>CallDuration</name><value>0</value></item>\n <item><name>"
      "CallId</name>",
      " <item><name>CallTerminateCode</name><value>200</value></item>\n"};
  const std::vector<std::string> got = ReadUntil(ui, wanted);
  EXPECT_TRUE(HasAll(got, wanted)) << testing::PrintToString(got);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  const std::string messages = sipp.Messages();
  EXPECT_NE(std::string::npos, messages.find("X-norv-room-access-key: s3cret-key\r\n")) << messages;
  EXPECT_NE(std::string::npos, messages.find("X-norv-display-name: Ann\r\n")) << messages;
  // The media were started from the peer's answer.
  EXPECT_TRUE(log_.Contains("Using RTP codecs: ")) << log_.Dump();
  EXPECT_TRUE(log_.WaitFor("AudioController::StopVoip() - ended"));
  EXPECT_EQ(0, log_.Count("s3cret-key")) << log_.Dump();
}

// The web UI ends the call it started: the peer gets its BYE.
TEST_F(VoipCallEndToEndTest, TheWebUiEndsItsCall) {
  SippPeer sipp(kScenarios + "/answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  ui.Send(StartCall(sipp));
  const std::vector<std::string> got = ReadUntil(ui, {kStarted});
  EXPECT_TRUE(HasAll(got, {kStarted})) << testing::PrintToString(got);
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
  // While the call runs, both state replies carry its block with the key.
  ui.Send(Command("VOIP_STATE"));
  ui.Send(Command("GET_SERVICES_STATE"));
  const std::vector<std::string> states{
      "<norv><res><type>COMMAND</type><id>VOIP_STATE</id><param><voip><accessKey>s3cret-key</accessKey></voip>"
      "</param></res></norv>\n",
      "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param><voip><accessKey>s3cret-key</accessKey>"
      "</voip></param></res></norv>\n"};
  const std::vector<std::string> during = ReadUntil(ui, states);
  EXPECT_TRUE(HasAll(during, states)) << testing::PrintToString(during);
  ui.Send(Command("STOP_VOIP_CALL"));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_NE(std::string::npos, sipp.Messages().find("BYE sip:"));
  EXPECT_TRUE(log_.WaitFor("AudioController::StopVoip() - ended"));
  // Once it has ended the block is gone.
  ui.Send(Command("GET_SERVICES_STATE"));
  const std::vector<std::string> after = ReadUntil(ui, {kNoServices});
  EXPECT_TRUE(HasAll(after, {kNoServices})) << testing::PrintToString(after);
  EXPECT_EQ(0, log_.Count("s3cret-key")) << log_.Dump();
}

// The web UI ends a call whose peer went silent (frozen with SIGSTOP): the
// BYE is never answered, yet the end is told before the BYE's own time-out
// half a minute later, and the web UI's next call, sent right behind the
// stop, starts and connects.
TEST_F(VoipCallEndToEndTest, AStopOverADeadPathIsToldBeforeTheByesTimeOutAndTheNextCallGoesThrough) {
  SippPeer silent(kScenarios + "/answer.xml", false);
  SippPeer next(kScenarios + "/answer.xml", false);
  ASSERT_TRUE(silent.ready());
  ASSERT_TRUE(next.ready());
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  ui.Send(StartCall(silent));
  const std::vector<std::string> first = ReadUntil(ui, {kStarted});
  ASSERT_TRUE(HasAll(first, {kStarted})) << testing::PrintToString(first);
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
  ASSERT_EQ(0, ::kill(silent.pid(), SIGSTOP));
  ui.Send(Command("STOP_VOIP_CALL"));
  ui.Send(StartCall(next));
  // Read past the client's own read time-out: only the hang limit ends this.
  const std::string stopped =
      "<norv><res><type>COMMAND</type><id>VOIP_CALL_STOPPED</id><action></action><param><code>408</code>"
      "<reason>Request Timeout</reason></param></res></norv>\n";
  std::vector<std::string> ids;
  const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  bool sawStopped = false;
  while (std::chrono::steady_clock::now() < limit && std::find(ids.begin(), ids.end(), kStarted) == ids.end()) {
    const std::string message = ui.Read();
    if (message == "<timeout>") continue;
    if (message == stopped) {
      sawStopped = true;
      // Told before the library's own time-out of the BYE.
      EXPECT_FALSE(log_.Contains("event=nua_r_bye, status=408")) << log_.Dump();
    }
    if (message.find("<id>VOIP_CALL_") != std::string::npos) ids.push_back(message);
  }
  EXPECT_EQ((std::vector<std::string>{stopped, kStarted}), ids);
  EXPECT_TRUE(sawStopped);
  EXPECT_TRUE(log_.WaitFor("Using RTP codecs: ", 2)) << log_.Dump();
  ui.Send(Command("STOP_VOIP_CALL"));
  EXPECT_EQ(0, next.Wait()) << next.Messages();
  EXPECT_TRUE(log_.WaitFor("AudioController::StopVoip() - ended", 2));
  ::kill(silent.pid(), SIGCONT);
}

void VoipCallEndToEndTest::CallThroughTheTransportServer(bool forced, const std::string& scenario,
                                                         const std::vector<std::string>& sippArguments) {
  mux_ = std::make_unique<testsupport::FakeMuxServer>();
  testsupport::FakeMuxServer& server = *mux_;
  server.SetRelay(true);
  VoipEngineConfig::Instance().Update([forced](VoipEngineSettings& f) {
    f.force_sip_via_transport_ = forced;
    // Plain TCP to the transport server: the stand-in speaks no TLS.
    f.transports_ = 1;
  });
  SippPeer sipp(scenario, true, sippArguments);
  ASSERT_TRUE(sipp.ready());
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  ui.Send(StartCall(sipp, "<voipProxyUri>127.0.0.1:" + std::to_string(server.port()) + "</voipProxyUri>"));
  const std::vector<std::string> wanted{
      kStarted,
      "<norv><res><type>NOTIFICATION</type><id>VOIP_QUALITY_CHANGE</id><action>OnChangeSipTransport</action>"
      "<param><transport>MUX</transport></param></res></norv>\n"};
  const std::vector<std::string> got = ReadUntil(ui, wanted);
  EXPECT_TRUE(HasAll(got, wanted)) << testing::PrintToString(got);
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
  EXPECT_EQ(!forced, log_.Contains("Will attempt to re-dial, using the Transport Library for SIP")) << log_.Dump();
  // One channel to sipp's own port carried the answered call.
  int relayed = 0;
  for (const auto& command : server.Commands()) {
    if (command.cmd != "mux_request") continue;
    const std::string request = command.text.substr(command.text.find("<mux_request"));
    relayed += testsupport::FakeMuxServer::Attribute(request, "port") == std::to_string(sipp.port());
  }
  EXPECT_EQ(1, relayed);
  ui.Send(Command("STOP_VOIP_CALL"));
  const std::vector<std::string> stopped =
      ReadUntil(ui, {"<norv><res><type>COMMAND</type><id>VOIP_CALL_STOPPED</id>"});
  EXPECT_TRUE(HasAll(stopped, {"<id>VOIP_CALL_STOPPED</id>"})) << testing::PrintToString(stopped);
  // sipp may count a refused call as failed when the caller closes its
  // connection at once: the exchange is checked on the trace, the BYE
  // answered last.
  EXPECT_NE(-1, sipp.Wait());
  const std::string messages = sipp.Messages();
  EXPECT_NE(std::string::npos, messages.find("X-norv-room-access-key: s3cret-key\r\n")) << messages;
  EXPECT_NE(std::string::npos, messages.rfind("BYE sip:")) << messages;
  EXPECT_LT(messages.rfind("BYE sip:"), messages.rfind("SIP/2.0 200 OK")) << messages;
  EXPECT_TRUE(log_.WaitFor("AudioController::StopVoip() - ended"));
  EXPECT_EQ(0, log_.Count("s3cret-key")) << log_.Dump();
}

TEST_F(VoipCallEndToEndTest, TheSettingsSendTheCallsSipThroughTheTransportServer) {
  CallThroughTheTransportServer(true, kScenarios + "/answer.xml", {});
}

TEST_F(VoipCallEndToEndTest, ARefusedCallIsRedialledThroughTheTransportServer) {
  testsupport::TempDir dir;
  CallThroughTheTransportServer(
      false, dir.Write("redial.xml", testsupport::sipp::RefuseThenAnswer("503 Service Unavailable")), {"-m", "2"});
}

// The call's SIP goes through the transport server, and its connection drops
// after our BYE went out and before the peer's answer (which sipp holds back
// a moment). The drop is a transport hang-up, on which an active call sends
// a re-INVITE over a new connection; a call we are hanging up sends nothing
// more: it ends as a BYE left unanswered does.
TEST_F(VoipCallEndToEndTest, ATransportDropDuringOurHangUpSendsNoReinvite) {
  mux_ = std::make_unique<testsupport::FakeMuxServer>();
  testsupport::FakeMuxServer& server = *mux_;
  server.SetRelay(true);
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) {
    f.force_sip_via_transport_ = true;
    f.transports_ = 1;
  });
  SippPeer sipp(kScenarios + "/answer_slow_bye.xml", true);
  ASSERT_TRUE(sipp.ready());
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  ui.Send(StartCall(sipp, "<voipProxyUri>127.0.0.1:" + std::to_string(server.port()) + "</voipProxyUri>"));
  const std::vector<std::string> started = ReadUntil(ui, {kStarted});
  ASSERT_TRUE(HasAll(started, {kStarted})) << testing::PrintToString(started);
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();

  ui.Send(Command("STOP_VOIP_CALL"));
  ASSERT_TRUE(server.WaitSegment([](const testsupport::FakeMuxServer::Segment& segment) {
    return segment.channel != 0 && segment.payload.find("BYE sip:") != std::string::npos;
  }));
  server.CloseConnection(0);
  ASSERT_TRUE(log_.WaitFor("OnTportHupEvent: Reieived HUP-event")) << log_.Dump();
  const std::vector<std::string> stopped = ReadUntil(ui, {"<id>VOIP_CALL_STOPPED</id>"});
  EXPECT_TRUE(HasAll(stopped, {"<id>VOIP_CALL_STOPPED</id>"})) << testing::PrintToString(stopped);
  EXPECT_TRUE(log_.WaitFor("AudioController::StopVoip() - ended"));
  EXPECT_FALSE(log_.Contains("RenegotiateSdp: Sending re-invite")) << log_.Dump();
  // One connection to the transport server: none was made for a re-INVITE.
  EXPECT_EQ(1, server.Connections());
}

// A STUN server on 127.0.0.1 that takes the binding requests and never
// answers: a call's set-up waits in its discovery for as long as the test
// needs.
class SilentStunServer {
 public:
  SilentStunServer() : socket_(plat::net::OpenBoundUdpSocket("127.0.0.1", 0)) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // A binding request came: the discovery that sent it waits.
  bool Asked() {
    pollfd ready{socket_.get(), POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(testsupport::kHangLimit.count() * 1000)) > 0;
  }

 private:
  plat::UniqueFd socket_;
  uint16_t port_ = 0;
};

// The web UI starts a call again while the first one is still being set up
// (its STUN discovery waits for an answer): the second start is refused, and
// the call set up first stays the controller's, so that the web UI's stop
// still ends it.
TEST_F(VoipCallEndToEndTest, ASecondStartWhileTheFirstIsSetUpLeavesTheFirstInTheControllersHands) {
  SilentStunServer stun;
  VoipEngineConfig::Instance().Update([&](VoipEngineSettings& f) { f.stun_servers_ = {stun.address()}; });
  SippPeer sipp(kScenarios + "/answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  ui.Send(StartCall(sipp));
  // The first call's transport is told from its own callback sequence, so it
  // may come after the start's answer.
  const std::vector<std::string> first = ReadUntil(ui, {kStarted, kSipOwnTransport});
  ASSERT_TRUE(HasAll(first, {kStarted, kSipOwnTransport})) << testing::PrintToString(first);
  ASSERT_TRUE(stun.Asked());
  ui.Send(StartCall(sipp));
  ui.Send(Command("VOIP_STATE"));
  const std::string state =
      "<norv><res><type>COMMAND</type><id>VOIP_STATE</id><param><voip><accessKey>s3cret-key</accessKey></voip>"
      "</param></res></norv>\n";
  const std::vector<std::string> second = ReadUntil(ui, {"<id>VOIP_STATE</id>"});
  // Refused before it touches anything of the call that is up (its speaker
  // test or playout among them).
  EXPECT_EQ((std::vector<std::string>{
                "<norv><res><type>ERR_NORMAL</type><id>VOIP_FAILED</id><action></action></res></norv>\n", state}),
            second);
  ui.Send(Command("STOP_VOIP_CALL"));
  const std::vector<std::string> stopped = ReadUntil(ui, {"<id>VOIP_CALL_STOPPED</id>"});
  EXPECT_TRUE(HasAll(stopped, {"<id>VOIP_CALL_STOPPED</id>"})) << testing::PrintToString(stopped);
  EXPECT_TRUE(log_.WaitFor("AudioController::StopVoip() - ended"));
}

}  // namespace
