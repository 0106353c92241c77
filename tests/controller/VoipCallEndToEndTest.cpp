// A call started by the web UI over the <norv> socket, through the
// controller's dispatch and the real audio controller to the real VoIP engine
// and SIP stack, against sipp; the media side is the recording double.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "controller/CommandTestSupport.h"
#include "support/EngineCallSupport.h"
#include "support/LogCapture.h"
#include "support/MediaCallLog.h"
#include "support/ProcessThreadPool.h"
#include "support/RecordingRtpEngine.h"
#include "support/SippPeer.h"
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
    testsupport::RecordingRtpEngine::Uninstall();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) { f = saved_; });
  }

  std::shared_ptr<ProxyController> StartWithAudio() {
    ProxyController::Options options;
    options.makeAudioController = [] { return std::make_shared<AudioController>(); };
    return Start(false, options);
  }
  static std::string StartCall(const SippPeer& sipp) {
    return Command("START_VOIP_CALL", "<uri>" + sipp.Target() +
                                          "</uri><auth_token>s3cret-key</auth_token><name>Ann</name>"
                                          "<microphone><handle>0</handle><gain>70</gain></microphone>");
  }

  // Reads messages until each fragment was in one of them or the reads
  // time out; answers every message read.
  static std::vector<std::string> ReadUntil(UiClient& ui, const std::vector<std::string>& fragments) {
    std::vector<std::string> got;
    while (!HasAll(got, fragments)) {
      const std::string message = ui.Read();
      if (message == "<timeout>") break;
      got.push_back(message);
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
  std::shared_ptr<testsupport::MediaCallLog> media_ = std::make_shared<testsupport::MediaCallLog>();
};

const char kStarted[] =
    "<norv><res><type>COMMAND</type><id>VOIP_CALL_STARTED</id><action></action><param><gain>70</gain>"
    "<volume></volume></param></res></norv>\n";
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
  ui.Send(Command("STOP_VOIP_CALL"));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_NE(std::string::npos, sipp.Messages().find("BYE sip:"));
  EXPECT_TRUE(log_.WaitFor("AudioController::StopVoip() - ended"));
  EXPECT_EQ(0, log_.Count("s3cret-key")) << log_.Dump();
}

}  // namespace
