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

namespace voicetest {
namespace {

using testsupport::ChildProcess;

struct CodecCase {
  int payloadType;
  const char* rtpmap;
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const CodecCase& row, std::ostream* out) { *out << "pt" << row.payloadType; }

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

// A tone's amplitude in samples, from its power at that frequency.
double Amplitude(const std::vector<int16_t>& samples, double hz, int rate) {
  return 2 * std::sqrt(testsupport::PowerAt(samples, hz, rate)) / double(samples.size());
}

struct BandCase {
  const char* name;
  int payloadType;
  std::vector<std::string> decoder;  // Debian's decoder, the raw payloads' format before the file
  int rate;                          // of the decoded audio
  double toneHz;                     // into the microphone
  double heardHz;                    // where the far end hears it (folded back above the half rate)
  double lowDb, highDb;              // its level there against the tone's
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const BandCase& row, std::ostream* out) { *out << row.name; }

class BandEdgeTest : public EngineFixture, public ::testing::WithParamInterface<BandCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteTone(dir.File("tone.wav"), GetParam().toneHz, 2.5, kAmplitude));
    const std::string tone = dir.File("tone.wav");
    SetUpEngine([tone] { return std::make_unique<norv::voice::FileAudioDevice>(tone, ""); });
  }
  static constexpr double kAmplitude = 8000;
  testsupport::TempDir dir;
};

// The microphone's 48 kHz goes down to the codec's rate: a tone high in the
// band must keep its level, and one above the new half rate must be gone,
// not folded back into the band as another tone.
TEST_P(BandEdgeTest, TheFarEndHearsTheToneAtItsLevelAndNothingFoldedBack) {
  const BandCase param = GetParam();
  SendingChannel(param.payloadType);
  for (int i = 0; i < 22; ++i) clock->AdvanceMs(100);
  const auto packets = transport.rtp();
  ASSERT_GE(packets.size(), 100u);
  {
    std::ofstream payloads(dir.File("payloads"), std::ios::binary);
    for (const Bytes& p : packets)
      payloads.write(reinterpret_cast<const char*>(p.data()) + 12, static_cast<std::streamsize>(p.size() - 12));
  }
  const std::string decoded = dir.File("decoded.wav");
  std::vector<std::string> argv = param.decoder;
  argv.push_back(dir.File("payloads"));
  // Written as 16-bit samples: sox would keep the input's encoding.
  if (argv[0] == "ffmpeg") argv.insert(argv.end(), {"-y", "-c:a", "pcm_s16le"});
  else argv.insert(argv.end(), {"-e", "signed-integer", "-b", "16"});
  argv.push_back(decoded);
  const std::string said = OutputToEnd(argv);
  norv::voice::WavFileReader reader;
  ASSERT_TRUE(reader.Open(decoded)) << said;
  ASSERT_EQ(param.rate, reader.sampleRate());
  const auto& all = reader.samples();
  ASSERT_GT(all.size(), size_t(param.rate));
  // The filters' start left out.
  const std::vector<int16_t> heard(all.begin() + param.rate / 10, all.end());
  const double db = 20 * std::log10(std::max(Amplitude(heard, param.heardHz, param.rate), 1e-3) / kAmplitude);
  EXPECT_GE(db, param.lowDb) << param.heardHz << " Hz";
  EXPECT_LE(db, param.highDb) << param.heardHz << " Hz";
  std::printf("%s: %.0f Hz in, %.0f Hz heard at %.1f dB\n", param.name, param.toneHz, param.heardHz, db);
}

const std::vector<std::string> kMuLaw = {"sox", "-t", "ul", "-r", "8000", "-c", "1"};
const std::vector<std::string> kALaw = {"sox", "-t", "al", "-r", "8000", "-c", "1"};
const std::vector<std::string> kG722 = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "g722", "-i"};

INSTANTIATE_TEST_SUITE_P(
    Codecs, BandEdgeTest,
    ::testing::Values(BandCase{"pcmu_3000", 0, kMuLaw, 8000, 3000, 3000, -1, 1},
                      BandCase{"pcmu_3400", 0, kMuLaw, 8000, 3400, 3400, -1, 1},
                      BandCase{"pcmu_5000_folds_to_3000", 0, kMuLaw, 8000, 5000, 3000, -200, -40},
                      BandCase{"pcma_4600_folds_to_3400", 8, kALaw, 8000, 4600, 3400, -200, -40},
                      BandCase{"g722_6500", 9, kG722, 16000, 6500, 6500, -1, 1},
                      BandCase{"g722_7000", 9, kG722, 16000, 7000, 7000, -1, 1}),
    [](const auto& info) { return std::string(info.param.name); });


// Splits a program's output into lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Fields of a capture as tshark decodes them; ports given as RTP and RTCP.
std::vector<std::string> Decode(const std::string& capture, uint16_t port, const std::string& filter,
                                const std::vector<std::string>& fields) {
  std::vector<std::string> argv = {"tshark", "-r", capture, "-d", "udp.port==" + std::to_string(port) + ",rtp",
                                   "-d", "udp.port==" + std::to_string(port + 1) + ",rtcp", "-o",
                                   "rtpevent.event_payload_type_value:101", "-Y", filter, "-T", "fields",
                                   "-E", "separator=|"};
  for (const auto& field : fields) {
    argv.push_back("-e");
    argv.push_back(field);
  }
  // Standard error joins the output: keep the lines of fields.
  std::vector<std::string> lines;
  for (const auto& line : Lines(OutputToEnd(argv)))
    if (fields.size() == 1 || line.find('|') != std::string::npos) lines.push_back(line);
  return lines;
}

class TsharkTest : public EngineFixture {};

TEST_F(TsharkTest, DecodesOurRtpRtcpAndEventsOnLoopback) {
  testsupport::TempDir dir;
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  const std::string capture = dir.File("cap.pcapng");
  // 50 steps of 20 ms: two events of 8 steps each (10 packets each with the
  // repeated ends) and 34 audio packets, then one RTCP compound: 55 packets.
  ChildProcess tshark({"tshark", "-i", "lo", "-f",
                       "udp portrange " + std::to_string(port) + "-" + std::to_string(port + 1), "-c", "55", "-w",
                       capture});
  ASSERT_TRUE(tshark.ok());
  ASSERT_TRUE(tshark.ReadUntil("Capture started.", testsupport::kHangLimit))
      << "tshark cannot capture on lo (needs root or capture rights): " << tshark.output();

  UdpTransport udp(port);
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, network->RegisterExternalTransport(ch, udp));
  ASSERT_EQ(0, rtcp->SetRTCP_CNAME(ch, "media@norv.invalid"));
  ASSERT_EQ(0, rtcp->SetRTCPStatus(ch, true));
  ASSERT_EQ(0, base->StartSend(ch));
  ASSERT_EQ(0, dtmf->SendTelephoneEvent(ch, 5, true, 160, 10));
  ASSERT_EQ(0, dtmf->SendTelephoneEvent(ch, 9, true, 160, 10));
  for (int i = 0; i < 10; ++i) clock->AdvanceMs(100);
  ASSERT_TRUE(tshark.ReadUntil("55 packets captured", testsupport::kHangLimit)) << tshark.output();
  unsigned int ssrc = 0;
  rtcp->GetLocalSSRC(ch, ssrc);
  char ssrcText[16];
  std::snprintf(ssrcText, sizeof ssrcText, "0x%08x", ssrc);

  const auto rtp = Decode(capture, port, "rtp", {"rtp.version", "rtp.p_type", "rtp.seq", "rtp.ssrc"});
  ASSERT_EQ(54u, rtp.size()) << ::testing::PrintToString(rtp);
  int previous = -1, events = 0;
  for (const auto& line : rtp) {
    int version = 0, type = 0, seq = 0;
    char ssrcField[16] = {};
    ASSERT_EQ(4, std::sscanf(line.c_str(), "%d|%d|%d|%15s", &version, &type, &seq, ssrcField)) << line;
    EXPECT_EQ(2, version);
    EXPECT_TRUE(type == 0 || type == 101) << line;
    events += type == 101;
    EXPECT_STREQ(ssrcText, ssrcField);
    if (previous >= 0) { EXPECT_EQ((previous + 1) & 0xffff, seq); }
    previous = seq;
  }
  EXPECT_EQ(20, events);

  const auto dtmfLines = Decode(capture, port, "rtpevent",
                                {"rtpevent.event_id", "rtpevent.end_of_event", "rtpevent.volume",
                                 "rtpevent.duration"});
  std::vector<std::string> expected;
  for (const char* id : {"5", "9"})
    for (int i = 0; i < 10; ++i)
      expected.push_back(std::string(id) + (i >= 7 ? "|1|10|" : "|0|10|") + std::to_string(std::min(i + 1, 8) * 160));
  EXPECT_EQ(expected, dtmfLines);

  const auto rtcpLines = Decode(capture, port, "rtcp", {"rtcp.pt", "rtcp.senderssrc", "rtcp.sdes.text"});
  ASSERT_EQ(1u, rtcpLines.size());
  EXPECT_EQ("200,202|" + std::string(ssrcText) + "|media@norv.invalid", rtcpLines[0]);
}

}  // namespace
}  // namespace voicetest
