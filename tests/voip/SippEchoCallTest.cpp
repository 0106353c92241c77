// A call of the real SIP session with the real media engine (the voice
// engine on its file device and a manual clock) to sipp, which echoes the
// call's RTP: what the call plays out is its own tone, for PCMU and G.722.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/BoundedWait.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/SippPeer.h"
#include "support/SippScenarios.h"
#include "support/TempDir.h"
#include "support/UdpSocket.h"
#include "voice_engine/EngineFixture.h"
#include "voice_engine/FileAudioDevice.h"
#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/ToolOutput.h"
#include "voice_engine/UdpPeer.h"
#include "voice_engine/VoERTP_RTCP.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voip/RtpImpl.h"
#include "voip/RtpSessionImpl.h"
#include "voip/SipImpl.h"
#include "voip/SipSessionImpl.h"
#include "voip/VoipEngineConfig.h"
#include "voip/Waiter.h"

namespace {

using norv::impl::RtpImpl;
using norv::impl::SipImpl;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineSettings;
using testsupport::Eventually;

// Answers the INVITE with one codec on sipp's media port, then takes the BYE.
std::string EchoAnswer(int payloadType, const std::string& rtpmap) {
  return testsupport::sipp::Scenario(
      "echo", "  <recv request=\"INVITE\"/>\n  <send>\n    <![CDATA[\n      SIP/2.0 200 OK\n      [last_Via:]\n"
              "      [last_From:]\n      [last_To:];tag=[pid]e[call_number]\n      [last_Call-ID:]\n"
              "      [last_CSeq:]\n      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
              "      Content-Type: application/sdp\n      Content-Length: [len]\n\n      v=0\n"
              "      o=- 1 1 IN IP4 [local_ip]\n      s=-\n      c=IN IP4 [local_ip]\n      t=0 0\n"
              "      m=audio [media_port] RTP/AVP " +
                  std::to_string(payloadType) + "\n      a=rtpmap:" + std::to_string(payloadType) + " " + rtpmap +
                  "\n\n    ]]>\n  </send>\n  <recv request=\"ACK\"/>\n" + testsupport::sipp::kAnswerBye);
}

class SippEchoCallTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    saved_ = VoipEngineConfig::Instance().Snapshot();
    norv::voice::SetVoiceClockForTesting(clock_);
    ASSERT_TRUE(voicetest::WriteTone(dir_.File("tone.wav"), 600, 4));
    const std::string in = dir_.File("tone.wav"), out = dir_.File("out.wav");
    norv::voice::SetAudioDeviceFactoryForTesting(
        [in, out] { return std::make_unique<norv::voice::FileAudioDevice>(in, out); });
    RtpImpl::SetHooksForTesting({[](std::function<void()>) {}, [](std::function<void()>, uint32_t) {}, {}});
    RtpImpl::Install();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) {
      f.stun_servers_.clear();
      f.sip_local_ip_addr_ = "127.0.0.1";
      f.rtp_local_ip_addr_ = "127.0.0.1";
      f.codecs_ = {GetParam()};
    });
    sip_ = std::static_pointer_cast<SipImpl>(norv::impl::VoipEngineSip::CreateInstance(nullptr, waiter_));
  }
  void TearDown() override {
    if (sip_) {
      sip_->Shutdown();
      EXPECT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
      sip_.reset();
    }
    norv::impl::VoipEngineRtp::SetMaker(nullptr);
    RtpImpl::SetHooksForTesting({});
    norv::voice::SetAudioDeviceFactoryForTesting({});
    norv::voice::SetVoiceClockForTesting(nullptr);
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) { f = saved_; });
  }
  int Received(const std::shared_ptr<norv::impl::SipSession>& session) {
    auto media = std::static_pointer_cast<RtpImpl::RtpSessionImpl>(session->GetRtpSession());
    auto* engine = static_cast<RtpImpl*>(sip_->GetRtp());
    webrtc::CallStatistics stats;
    auto* rtcp = webrtc::VoERTP_RTCP::GetInterface(engine->voiceEngine());
    rtcp->GetRTCPStatistics(media->channel(), stats);
    rtcp->Release();
    return stats.packetsReceived;
  }

  VoipEngineSettings saved_;
  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
  std::shared_ptr<norv::voice::ManualVoiceClock> clock_ = std::make_shared<norv::voice::ManualVoiceClock>();
  std::shared_ptr<norv::impl::Waiter> waiter_ = std::make_shared<norv::impl::Waiter>(false);
  std::shared_ptr<SipImpl> sip_;
};

TEST_P(SippEchoCallTest, TheCallHearsItsOwnToneBack) {
  const std::string codec = GetParam();
  const int payloadType = codec.rfind("PCMU", 0) == 0 ? 0 : 9;
  const uint16_t mediaPort = voicetest::FreeUdpPortPair();
  testsupport::SippPeer sipp(dir_.Write("echo.xml", EchoAnswer(payloadType, codec)), false,
                             {"-rtp_echo", "-mp", std::to_string(mediaPort)});
  ASSERT_TRUE(sipp.ready());
  auto session = sip_->CreateSipSession(sipp.Target(), false);
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
  // 20 ms at a time, each step once its packet has come back.
  const int start = Received(session);
  for (int step = 1; step <= 75; ++step) {
    clock_->AdvanceMs(20);
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (Received(session) - start < step) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no echo at step " << step << "\n" << log_.Dump();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  session->Shutdown();
  EXPECT_TRUE(testsupport::FinishesInTime([session] { session->WaitForCallEnded(); }));
  session.reset();
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  sip_->Shutdown();
  EXPECT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
  sip_.reset();
  // The played-out file, written once the engine is gone.
  const std::string text =
      voicetest::Output({"sox", dir_.File("out.wav"), "-n", "trim", "0.4", "stat"}, "Volume adjustment");
  EXPECT_LT(0.05, voicetest::Field(text, "RMS     amplitude")) << text;
  EXPECT_NEAR(600, voicetest::Field(text, "Rough   frequency"), 60) << text;
}

// The peer holds the call for a while with its media elsewhere (a music
// server that sends nothing), then resumes it on its echoing port: nothing
// is sent while held, the silence of a held call neither moves nor ends it,
// and after the resume the call hears its own tone again.
TEST_P(SippEchoCallTest, AHeldCallStaysUpAndHearsAgainOnResume) {
  namespace steps = testsupport::sipp;
  const std::string codec = GetParam();
  const std::string payloadType = codec.rfind("PCMU", 0) == 0 ? "0" : "9";
  const std::string echoing = "      m=audio [media_port] RTP/AVP " + payloadType +
                              "\n      a=rtpmap:" + payloadType + " " + codec + "\n";
  testsupport::UdpSocket holdSink;
  const std::string held = "      m=audio " + std::to_string(holdSink.port()) + " RTP/AVP " + payloadType +
                           "\n      a=rtpmap:" + payloadType + " " + codec + "\n      a=sendonly\n";
  const uint16_t mediaPort = voicetest::FreeUdpPortPair();
  testsupport::SippPeer sipp(
      dir_.Write(
          "hold.xml",
          steps::Scenario("hold", steps::kRecvInviteKeepParties +
                                      steps::AnswerInviteWith(steps::SdpWith(1, "[local_ip]", echoing)) +
                                      "  <recv request=\"ACK\"/>\n" +
                                      steps::PeerReinvite(1, steps::SdpWith(2, "[local_ip]", held)) +
                                      "  <recv request=\"INFO\"/>\n" +
                                      steps::PeerReinvite(2, steps::SdpWith(3, "[local_ip]", echoing)) +
                                      steps::kAnswerBye)),
      false, {"-rtp_echo", "-mp", std::to_string(mediaPort)});
  ASSERT_TRUE(sipp.ready());
  auto session = sip_->CreateSipSession(sipp.Target(), false);
  session->Call(sipp.Target(), {});
  // The answer, then the hold's offer and its ACK.
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ", 3)) << log_.Dump();
  // Each tick sends on this thread: what it sent has arrived when it returns.
  for (int step = 0; step < 1000; ++step) clock_->AdvanceMs(20);
  EXPECT_FALSE(holdSink.Receive(std::chrono::milliseconds(0)).ok) << "sent while held";
  // sipp resumes once it hears from the test, in the call's dialog.
  const std::string info =
      "INFO sip:sipp@127.0.0.1:" + std::to_string(sipp.port()) +
      " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(holdSink.port()) +
      ";branch=z9hG4bKresume\r\nFrom: <sip:test@127.0.0.1>;tag=t\r\nTo: <sip:sipp@127.0.0.1>\r\n"
      "Call-ID: " +
      session->GetCallId() + "\r\nCSeq: 1 INFO\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(holdSink.SendTo("127.0.0.1", sipp.port(), info));
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ", 5)) << log_.Dump();
  const int start = Received(session);
  for (int step = 1; step <= 25; ++step) {
    clock_->AdvanceMs(20);
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (Received(session) - start < step) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no echo at step " << step << "\n" << log_.Dump();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  EXPECT_FALSE(log_.Contains("NOTIFY_NO_RTP_IN_CALL"));
  EXPECT_EQ(norv::impl::SipSession::NUA_ACTIVE, session->GetSessionState());
  session->Shutdown();
  EXPECT_TRUE(testsupport::FinishesInTime([session] { session->WaitForCallEnded(); }));
  session.reset();
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

INSTANTIATE_TEST_SUITE_P(Codecs, SippEchoCallTest, ::testing::Values("PCMU/8000", "G722/8000"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, 4);
                         });

}  // namespace
