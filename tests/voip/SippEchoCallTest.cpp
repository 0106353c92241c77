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

INSTANTIATE_TEST_SUITE_P(Codecs, SippEchoCallTest, ::testing::Values("PCMU/8000", "G722/8000"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, 4);
                         });

}  // namespace
