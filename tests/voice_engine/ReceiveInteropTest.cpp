// Independent streams decoded by ours: ffmpeg sends a 1 kHz tone as PCMU,
// G.722 and Opus RTP to a socket of the test, which hands each packet to
// a playing channel; the file device's output must carry the tone (sox).
// sox measures at 16 kHz, where its band-reject filter is sharp enough.
// The engine's clock follows the packets' RTP timestamps, so ffmpeg's
// pacing on a loaded machine changes nothing the test looks at.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ToolOutput.h"
#include "UdpPeer.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "voice_engine/FileAudioDevice.h"
#include "voice_engine/VoENetEqStats.h"

namespace voicetest {
namespace {

using testsupport::ChildProcess;

struct SenderCase {
  const char* name;
  int payloadType;
  int rtpClock;
  std::vector<std::string> encoder;  // ffmpeg's input rate and codec options
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const SenderCase& row, std::ostream* out) { *out << row.name; }

class ReceiveInteropTest : public EngineFixture, public ::testing::WithParamInterface<SenderCase> {
 protected:
  void SetUp() override {
    const std::string out = dir.File("spk.wav");
    SetUpEngine([out] { return std::make_unique<norv::voice::FileAudioDevice>("", out); });
  }
  testsupport::TempDir dir;
};

TEST_P(ReceiveInteropTest, FfmpegToneReachesThePlayoutFile) {
  const SenderCase param = GetParam();
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  // RTP on the port, ffmpeg's RTCP on the next, which the test only holds.
  const int rtpSocket = socket(AF_INET, SOCK_DGRAM, 0), rtcpSocket = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(BindUdp(rtpSocket, port) && BindUdp(rtcpSocket, static_cast<uint16_t>(port + 1)));

  const int ch = base->CreateChannel();
  ASSERT_EQ(0, base->StartReceive(ch));
  ASSERT_EQ(0, base->StartPlayout(ch));

  const double seconds = 3;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-re", "-f", "lavfi", "-i"};
  argv.insert(argv.end(), param.encoder.begin(), param.encoder.end());
  argv.insert(argv.end(), {"-payload_type", std::to_string(param.payloadType), "-f", "rtp",
                           "rtp://127.0.0.1:" + std::to_string(port) + "?rtcpport=" + std::to_string(port + 1)});
  ChildProcess ffmpeg(argv);
  ASSERT_TRUE(ffmpeg.ok());

  // Each packet arrives 20 ms after its timestamp on the engine's clock.
  bool first = true;
  uint32_t firstTimestamp = 0;
  int64_t lastTicks = 0;
  int packets = 0;
  const int64_t endTicks = static_cast<int64_t>((seconds - 0.2) * param.rtpClock);
  while (lastTicks < endTicks) {
    pollfd ready{rtpSocket, POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kHangLimit).count()))) << ffmpeg.output();
    uint8_t packet[2048];
    const ssize_t length = recv(rtpSocket, packet, sizeof packet, 0);
    ASSERT_GE(length, 12);
    const uint32_t timestamp = uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
    if (first) firstTimestamp = timestamp;
    first = false;
    lastTicks = static_cast<int32_t>(timestamp - firstTimestamp);
    const int64_t arrivalUs = 20'000 + lastTicks * 1'000'000 / param.rtpClock;
    if (arrivalUs > clock->NowUs()) clock->Advance(arrivalUs - clock->NowUs());
    EXPECT_EQ(0, network->ReceivedRTPPacket(ch, packet, size_t(length)));
    ++packets;
  }
  clock->AdvanceMs(200);
  webrtc::NetworkStatisticsEx stats{};
  webrtc::VoENetEqStats* neteq = webrtc::VoENetEqStats::GetInterface(engine);
  ASSERT_EQ(0, neteq->GetNetworkStatistics(ch, stats));
  neteq->Release();
  webrtc::CodecInst received{};
  ASSERT_EQ(0, codec->GetRecCodec(ch, received));
  EXPECT_EQ(param.payloadType, received.pltype);
  ASSERT_EQ(0, base->StopPlayout(ch));  // closes spk.wav
  close(rtpSocket);
  close(rtcpSocket);

  EXPECT_EQ(0, stats.currentPacketLossRate);
  EXPECT_EQ(0, stats.currentDiscardRate);
  EXPECT_EQ(0, stats.consecutiveLossCount);
  const std::string out = dir.File("spk.wav");
  const std::string whole = Output({"sox", out, "-n", "rate", "16000", "trim", "0.3", "2.4", "stat"}, "Volume adjustment");
  const std::string residual = Output(
      {"sox", out, "-n", "rate", "16000", "sinc", "-a", "90", "1200-800", "trim", "0.3", "2.4", "stat"}, "Volume adjustment");
  const double frequency = Field(whole, "Rough   frequency");
  const double signal = Field(whole, "RMS     amplitude");
  const double noise = Field(residual, "RMS     amplitude");
  EXPECT_NEAR(1000, frequency, 30) << whole;
  // ffmpeg's sine is at 1/8 of full scale.
  EXPECT_NEAR(0.125 * M_SQRT1_2, signal, 0.02) << whole;
  const double snr = 20 * std::log10(signal / std::max(noise, 1e-9));
  EXPECT_GT(snr, 30) << residual;
  std::printf("%s: %d packets, %.0f Hz, SNR %.1f dB\n", param.name, packets, frequency, snr);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, ReceiveInteropTest,
    ::testing::Values(
        SenderCase{"pcmu", 0, 8000,
                   {"sine=frequency=1000:sample_rate=8000:samples_per_frame=160:duration=3", "-acodec",
                    "pcm_mulaw"}},
        SenderCase{"g722", 9, 8000,
                   {"sine=frequency=1000:sample_rate=16000:samples_per_frame=320:duration=3", "-acodec",
                    "adpcm_g722"}},
        SenderCase{"opus", 120, 48000,
                   {"sine=frequency=1000:sample_rate=48000:duration=3", "-ac", "1", "-acodec", "libopus",
                    "-application", "voip"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voicetest
