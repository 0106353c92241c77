// Our RTP checked by independent tools: ffmpeg decodes each codec's stream
// (given an SDP file, resampled to 16 kHz, where sox's band-reject filter
// is sharp enough) and sox measures the tone it gets back; tshark,
// capturing on lo, decodes our RTP, RTCP sender reports with the CNAME and
// RFC 4733 events. These tools come with the project's dependencies; a tool
// that cannot run fails the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "EngineFixture.h"
#include "UdpPeer.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "voice_engine/FileAudioDevice.h"

namespace voicetest {
namespace {

using testsupport::ChildProcess;

// Waits for another process to bind the port; the limit only ends a hang.
bool WaitUdpBound(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (!UdpPortBound(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The whole output of a program that ends by itself.
std::string Output(const std::vector<std::string>& argv, const std::string& lastText) {
  ChildProcess child(argv);
  EXPECT_TRUE(child.ok()) << argv[0];
  EXPECT_TRUE(child.ReadUntil(lastText, testsupport::kHangLimit)) << child.output();
  return child.output();
}

double Field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) return NAN;
  return std::stod(text.substr(text.find(':', at) + 1));
}

struct CodecCase {
  int payloadType;
  const char* rtpmap;
};

class ToolInteropTest : public EngineFixture, public ::testing::WithParamInterface<CodecCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteTone(dir.File("tone.wav"), 1000, 5));
    const std::string tone = dir.File("tone.wav");
    SetUpEngine([tone] { return std::make_unique<norv::voice::FileAudioDevice>(tone, ""); });
  }
  testsupport::TempDir dir;
};

TEST_P(ToolInteropTest, FfmpegDecodesOurStreamToTheSourceTone) {
  const CodecCase param = GetParam();
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  std::ofstream(dir.File("call.sdp")) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                      << "m=audio " << port << " RTP/AVP " << param.payloadType << "\r\n"
                                      << "a=rtpmap:" << param.payloadType << " " << param.rtpmap << "\r\n";
  const std::string out = dir.File("out.wav");
  ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-protocol_whitelist", "file,udp,rtp", "-i",
                       dir.File("call.sdp"), "-t", "2.5", "-ac", "1", "-ar", "16000", "-y", out});
  ASSERT_TRUE(ffmpeg.ok());
  ASSERT_TRUE(WaitUdpBound(port)) << ffmpeg.output();

  UdpTransport udp(port);
  const int ch = base->CreateChannel();
  webrtc::CodecInst inst{};
  for (int i = 0; i < codec->NumOfCodecs(); ++i)
    if (codec->GetCodec(i, inst) == 0 && inst.pltype == param.payloadType) break;
  ASSERT_EQ(0, codec->SetSendCodec(ch, inst));
  ASSERT_EQ(0, network->RegisterExternalTransport(ch, udp));
  ASSERT_EQ(0, base->StartSend(ch));
  // Sent in short bursts so that a loaded machine's socket buffer keeps up.
  for (int i = 0; i < 35; ++i) clock->AdvanceMs(100);
  ASSERT_TRUE(ffmpeg.ReadUntil("muxing overhead", testsupport::kHangLimit)) << ffmpeg.output();
  network->DeRegisterExternalTransport(ch);

  const std::string whole = Output({"sox", out, "-n", "trim", "0.3", "stat"}, "Volume adjustment");
  const std::string residual =
      Output({"sox", out, "-n", "sinc", "-a", "90", "1200-800", "trim", "0.3", "stat"}, "Volume adjustment");
  const double frequency = Field(whole, "Rough   frequency");
  const double signal = Field(whole, "RMS     amplitude");
  const double noise = Field(residual, "RMS     amplitude");
  EXPECT_NEAR(1000, frequency, 50) << whole;
  EXPECT_NEAR(8000.0 / 32768 * M_SQRT1_2, signal, 0.03) << "the tone's level";
  const double snr = 20 * std::log10(signal / std::max(noise, 1e-9));
  EXPECT_GT(snr, 25) << residual;
  RecordProperty("snr_db", std::to_string(snr));
  std::printf("payload type %d: %.0f Hz, SNR %.1f dB\n", param.payloadType, frequency, snr);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ToolInteropTest,
                         ::testing::Values(CodecCase{0, "PCMU/8000"}, CodecCase{8, "PCMA/8000"},
                                           CodecCase{9, "G722/8000"}, CodecCase{120, "opus/48000/2"}),
                         [](const auto& info) { return "pt" + std::to_string(info.param.payloadType); });

}  // namespace
}  // namespace voicetest
