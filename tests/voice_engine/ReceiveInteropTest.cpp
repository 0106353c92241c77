// Independent streams decoded by ours: ffmpeg sends a 1 kHz tone as PCMU,
// G.722 and Opus RTP to a socket of the test, which hands each packet to
// a playing channel; the file device's output must carry the tone (sox).
// sox measures at 16 kHz, where its band-reject filter is sharp enough.
// The engine's clock follows the packets' RTP timestamps, so ffmpeg's
// pacing on a loaded machine changes nothing the test looks at.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cmath>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ToolOutput.h"
#include "UdpPeer.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "support/TonePower.h"
#include "voice_engine/FileAudioDevice.h"
#include "voice_engine/WavFileReader.h"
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

struct BandRow {
  const char* name;
  int payloadType;
  int codecRate;
  // Debian's tools, "IN" and "OUT" their files: from the raw 16-bit tone at
  // the codec's rate to the raw payload, and from that back to a WAV file.
  std::vector<std::string> encoder;
  std::vector<std::string> decoder;
  double toneHz;
  double imageHz;  // where the rise to 48 kHz mirrors it
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const BandRow& row, std::ostream* out) { *out << row.name; }

class PlayoutBandTest : public EngineFixture, public ::testing::WithParamInterface<BandRow> {
 protected:
  void SetUp() override {
    const std::string out = dir.File("spk.wav");
    SetUpEngine([out] { return std::make_unique<norv::voice::FileAudioDevice>("", out); });
  }
  testsupport::TempDir dir;
};

std::vector<std::string> WithFiles(std::vector<std::string> argv, const std::string& in, const std::string& out) {
  for (std::string& arg : argv) {
    if (arg == "IN") arg = in;
    if (arg == "OUT") arg = out;
  }
  return argv;
}

double AmplitudeAt(const std::vector<int16_t>& samples, double hz, int rate) {
  return 2 * std::sqrt(testsupport::PowerAt(samples, hz, rate)) / double(samples.size());
}

// A tone high in the codec's band, encoded by Debian's tools, played out at
// 48 kHz: at the level Debian's decoder gives it, and without its mirror
// image above the codec's band.
TEST_P(PlayoutBandTest, ToneHighInTheBandPlaysAtItsLevelWithoutAnImage) {
  const BandRow row = GetParam();
  const std::string raw = dir.File("tone.raw"), payload = dir.File("tone.payload"), reference = dir.File("ref.wav");
  OutputToEnd({"sox", "-n", "-r", std::to_string(row.codecRate), "-b", "16", "-e", "signed-integer", "-t", "raw", raw,
               "synth", "2.5", "sine", std::to_string(int(row.toneHz)), "vol", "0.25"});
  OutputToEnd(WithFiles(row.encoder, raw, payload));
  OutputToEnd(WithFiles(row.decoder, payload, reference));
  std::ifstream in(payload, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 16000u) << "two seconds of 8000 bytes a second";

  const int ch = base->CreateChannel();
  ASSERT_EQ(0, base->StartReceive(ch));
  ASSERT_EQ(0, base->StartPlayout(ch));
  const uint32_t ssrc = 0x5eed0001;
  for (size_t at = 0, n = 0; at + 160 <= bytes.size(); at += 160, ++n) {
    std::vector<uint8_t> packet(12 + 160);
    packet[0] = 0x80;
    packet[1] = static_cast<uint8_t>(row.payloadType);
    const uint16_t seq = static_cast<uint16_t>(n);
    const uint32_t ts = static_cast<uint32_t>(n * 160);
    packet[2] = seq >> 8;
    packet[3] = seq & 0xff;
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    std::copy(bytes.begin() + long(at), bytes.begin() + long(at) + 160, packet.begin() + 12);
    // Each arrives 20 ms after its timestamp.
    const int64_t arrivalUs = int64_t(n + 1) * 20'000;
    if (arrivalUs > clock->NowUs()) clock->Advance(arrivalUs - clock->NowUs());
    ASSERT_EQ(0, network->ReceivedRTPPacket(ch, packet.data(), packet.size()));
  }
  clock->AdvanceMs(200);
  ASSERT_EQ(0, base->StopPlayout(ch));  // closes spk.wav

  norv::voice::WavFileReader played, expected;
  ASSERT_TRUE(played.Open(dir.File("spk.wav")));
  ASSERT_TRUE(expected.Open(reference));
  ASSERT_EQ(48000, played.sampleRate());
  ASSERT_EQ(row.codecRate, expected.sampleRate());
  // Well inside the tone: the buffer's start and end left out.
  ASSERT_GT(played.samples().size(), size_t(2 * 48000));
  const std::vector<int16_t> heard(played.samples().begin() + 48000 * 3 / 10, played.samples().begin() + 2 * 48000);
  const std::vector<int16_t> sent(expected.samples().begin() + row.codecRate * 3 / 10,
                                  expected.samples().begin() + 2 * row.codecRate);
  const double level = AmplitudeAt(sent, row.toneHz, row.codecRate);
  ASSERT_GT(level, 4000) << "the tone as Debian's decoder hears it";
  const double toneDb = 20 * std::log10(AmplitudeAt(heard, row.toneHz, 48000) / level);
  const double imageDb = 20 * std::log10(std::max(AmplitudeAt(heard, row.imageHz, 48000), 1e-3) / level);
  EXPECT_NEAR(0, toneDb, 1) << "the tone's level at " << row.toneHz << " Hz";
  EXPECT_LT(imageDb, -40) << "its image at " << row.imageHz << " Hz";
  std::printf("%s: tone %.1f dB, image %.1f dB\n", row.name, toneDb, imageDb);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PlayoutBandTest,
    ::testing::Values(
        BandRow{"pcmu_3000", 0, 8000,
                {"sox", "-t", "raw", "-r", "8000", "-b", "16", "-e", "signed-integer", "-c", "1", "IN", "-t", "ul",
                 "OUT"},
                {"sox", "-t", "ul", "-r", "8000", "-c", "1", "IN", "-e", "signed-integer", "-b", "16", "OUT"}, 3000,
                5000},
        BandRow{"g722_6000", 9, 16000,
                {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i", "IN",
                 "-c:a", "g722", "-f", "g722", "-y", "OUT"},
                {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "g722", "-i", "IN", "-c:a", "pcm_s16le", "-y",
                 "OUT"},
                6000, 10000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voicetest
