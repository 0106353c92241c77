// Calls through an impairing relay of the test's own on 127.0.0.1: one
// channel sends a tone as PCMU, the relay drops or delays each packet by a
// fixed or seeded schedule (so packets overtake each other) and forwards
// them over UDP to the receiving socket, whose packets feed a playing
// channel. Everything runs on the engine's manual clock; the relay records
// what it forwards, at the clock's times, in a pcap file for tshark. With
// 5 % loss and 30 ms +- 10 ms of delay our loss and jitter must agree with
// tshark's stream analysis; on every path the playout must never fall silent.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <sstream>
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
#include "voice_engine/WavFileReader.h"

namespace voicetest {
namespace {

// Raw IPv4 records (link type 101) with the relay's clock as capture time.
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    if (file_) std::fwrite(header, sizeof header, 1, file_);
  }
  ~PcapWriter() {
    if (file_) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }

  void Udp(int64_t atUs, uint16_t fromPort, uint16_t toPort, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> packet(28 + length, 0);
    packet[0] = 0x45;
    Put16(packet, 2, static_cast<uint16_t>(packet.size()));
    packet[8] = 64;
    packet[9] = 17;
    for (size_t at : {12, 16}) {
      packet[at] = 127;
      packet[at + 3] = 1;
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    Put16(packet, 10, static_cast<uint16_t>(~sum));
    Put16(packet, 20, fromPort);
    Put16(packet, 22, toPort);
    Put16(packet, 24, static_cast<uint16_t>(8 + length));
    std::copy(payload, payload + length, packet.begin() + 28);
    const int64_t wall = norv::voice::ManualVoiceClock::kWallStartUs + atUs;
    const uint32_t record[4] = {uint32_t(wall / 1'000'000), uint32_t(wall % 1'000'000), uint32_t(packet.size()),
                                uint32_t(packet.size())};
    std::fwrite(record, sizeof record, 1, file_);
    std::fwrite(packet.data(), packet.size(), 1, file_);
  }

 private:
  static void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  }
  std::FILE* file_;
};

bool ReadPacket(int fd, std::vector<uint8_t>& out) {
  pollfd ready{fd, POLLIN, 0};
  const int limit = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kHangLimit).count());
  if (poll(&ready, 1, limit) != 1) return false;
  uint8_t buffer[2048];
  const ssize_t length = recv(fd, buffer, sizeof buffer, 0);
  if (length <= 0) return false;
  out.assign(buffer, buffer + length);
  return true;
}

// Counts what the sending channel hands to the relay, so that the relay
// knows how many datagrams to wait for.
class CountingUdp : public UdpTransport {
 public:
  using UdpTransport::UdpTransport;
  int SendPacket(int channel, const void* data, size_t len) override {
    ++sent;
    return UdpTransport::SendPacket(channel, data, len);
  }
  int SendRTCPPacket(int, const void*, size_t len) override { return static_cast<int>(len); }
  int sent = 0;
};

// tshark's row for the stream: lost packets, mean and max jitter (ms).
struct TsharkStream {
  int packets = -1, lost = -1;
  double meanJitter = NAN, maxJitter = NAN;
};

TsharkStream AnalyseStreams(const std::string& pcap, uint16_t port) {
  const std::string output =
      OutputToEnd({"tshark", "-r", pcap, "-d", "udp.port==" + std::to_string(port) + ",rtp", "-q", "-z", "rtp,streams"});
  TsharkStream result;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ITU-T G.711 PCMU") == std::string::npos && line.find(" g711U") == std::string::npos) continue;
    // ... SSRC Payload Pkts Lost (pct) MinDelta MeanDelta MaxDelta MinJitter MeanJitter MaxJitter Problem?
    const size_t open = line.find('(');
    std::istringstream before(line.substr(0, open));
    std::vector<std::string> words;
    for (std::string w; before >> w;) words.push_back(w);
    if (words.size() < 2) continue;
    result.packets = std::stoi(words[words.size() - 2]);
    result.lost = std::stoi(words.back());
    std::istringstream after(line.substr(line.find(')', open) + 1));
    double minDelta, meanDelta, maxDelta, minJitter;
    after >> minDelta >> meanDelta >> maxDelta >> minJitter >> result.meanJitter >> result.maxJitter;
  }
  EXPECT_GE(result.packets, 0) << output;
  return result;
}

class ImpairedPathTest : public EngineFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteTone(dir.File("tone.wav"), 1000, kSeconds + 1));
    const std::string tone = dir.File("tone.wav"), out = dir.File("spk.wav");
    SetUpEngine([tone, out] { return std::make_unique<norv::voice::FileAudioDevice>(tone, out); });
  }

  // What went through the relay and what the receiving channel made of it.
  struct Relayed {
    int relayed = 0, dropped = 0;
    uint16_t receivePort = 0;
    webrtc::CallStatistics call{};
    webrtc::NetworkStatisticsEx jitterBuffer{};
  };

  // Runs a call of the given seconds through the relay: schedule(n) gives
  // the delay in ms of the n-th packet the relay takes, or -1 to drop it.
  void RunCall(int seconds, const std::function<int(int)>& schedule, Relayed& out) {
    const uint16_t relayPort = FreeUdpPortPair();
    uint16_t receivePort = FreeUdpPortPair();
    while (receivePort == relayPort && receivePort != 0) receivePort = FreeUdpPortPair();
    ASSERT_TRUE(relayPort && receivePort);
    out.receivePort = receivePort;
    const int relaySocket = socket(AF_INET, SOCK_DGRAM, 0), receiveSocket = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(BindUdp(relaySocket, relayPort) && BindUdp(receiveSocket, receivePort));
    UdpTransport forward(receivePort);
    PcapWriter pcap(dir.File("relayed.pcap"));
    ASSERT_TRUE(pcap.ok());

    CountingUdp toRelay(relayPort);
    const int sender = SendingChannel(0);
    ASSERT_EQ(0, network->DeRegisterExternalTransport(sender));
    ASSERT_EQ(0, network->RegisterExternalTransport(sender, toRelay));
    const int receiver = base->CreateChannel();
    ASSERT_EQ(0, base->StartReceive(receiver));
    ASSERT_EQ(0, base->StartPlayout(receiver));

    std::multimap<int64_t, std::vector<uint8_t>> inFlight;  // by delivery time
    int taken = 0;
    std::vector<uint8_t> packet;
    for (int64_t ms = 1; ms <= seconds * 1000 + 200; ++ms) {
      clock->AdvanceMs(1);
      const int64_t now = clock->NowUs();
      for (; taken < toRelay.sent; ++taken) {
        ASSERT_TRUE(ReadPacket(relaySocket, packet)) << "relay input";
        if (ms > seconds * 1000) continue;
        const int delayMs = schedule(taken);
        if (delayMs < 0) {
          ++out.dropped;
          continue;
        }
        inFlight.emplace(now + delayMs * 1000, packet);
      }
      while (!inFlight.empty() && inFlight.begin()->first <= now) {
        const std::vector<uint8_t> due = inFlight.begin()->second;
        inFlight.erase(inFlight.begin());
        ASSERT_EQ(int(due.size()), forward.SendPacket(0, due.data(), due.size()));
        ASSERT_TRUE(ReadPacket(receiveSocket, packet)) << "relay output";
        pcap.Udp(now, relayPort, receivePort, packet.data(), packet.size());
        ASSERT_EQ(0, network->ReceivedRTPPacket(receiver, packet.data(), packet.size()));
        ++out.relayed;
      }
    }
    ASSERT_EQ(0, rtcp->GetRTCPStatistics(receiver, out.call));
    webrtc::VoENetEqStats* neteq = webrtc::VoENetEqStats::GetInterface(engine);
    ASSERT_EQ(0, neteq->GetNetworkStatistics(receiver, out.jitterBuffer));
    neteq->Release();
    ASSERT_EQ(0, base->StopPlayout(receiver));
    ASSERT_EQ(0, base->StopSend(sender));
    close(relaySocket);
    close(receiveSocket);
  }

  // Frames of 10 ms that fall silent once the tone is there, over the
  // first seconds of the recording.
  int SilentFrames(int seconds) {
    norv::voice::WavFileReader played;
    EXPECT_TRUE(played.Open(dir.File("spk.wav")));
    const std::vector<int16_t>& samples = played.samples();
    size_t start = 0;
    while (start < samples.size() && std::abs(samples[start]) < 1000) ++start;
    EXPECT_LT(start, size_t(48000));
    int silent = 0;
    for (size_t frame = start; frame + 480 <= start + size_t(seconds) * 48000 && frame + 480 <= samples.size();
         frame += 480) {
      double energy = 0;
      for (size_t i = frame; i < frame + 480; ++i) energy += double(samples[i]) * samples[i];
      silent += std::sqrt(energy / 480) < 100;
    }
    return silent;
  }

  static constexpr int kSeconds = 20;
  testsupport::TempDir dir;
};

TEST_F(ImpairedPathTest, StatisticsAgreeWithTsharkAndPlayoutNeverStalls) {
  std::mt19937 random(20260);
  std::uniform_int_distribution<int> delayMs(20, 40);
  std::uniform_real_distribution<double> chance(0, 1);
  Relayed r;
  ASSERT_NO_FATAL_FAILURE(RunCall(kSeconds,
                                  [&](int taken) {
                                    // The first packets pass, so that both sides agree where the stream begins.
                                    if (taken >= 5 && chance(random) < 0.05) return -1;
                                    return delayMs(random);
                                  },
                                  r));
  const int relayed = r.relayed, dropped = r.dropped;
  const uint16_t receivePort = r.receivePort;
  const webrtc::CallStatistics& call = r.call;
  const webrtc::NetworkStatisticsEx& jitterBuffer = r.jitterBuffer;

  const TsharkStream tshark = AnalyseStreams(dir.File("relayed.pcap"), receivePort);
  // Loss: the count is exact (the relay's stream begins with a packet that
  // passed); tshark's count and ours are both expected minus received.
  // (tshark's packet column leaves out packets it saw out of order.)
  EXPECT_GT(tshark.packets, 0);
  EXPECT_EQ(dropped, tshark.lost);
  EXPECT_EQ(unsigned(tshark.lost), call.cumulativeLost);
  // The jitter buffer counts a packet lost when its turn passed: the
  // dropped ones and, at most, a few that came too late (0.5 % of the stream).
  const int expected = relayed + dropped;
  const int tsharkLossQ14 = tshark.lost * 16384 / expected;
  EXPECT_GE(jitterBuffer.currentPacketLossRate, tsharkLossQ14 - 1);
  EXPECT_LE(jitterBuffer.currentPacketLossRate, tsharkLossQ14 + 82);
  // Jitter (RFC 3550's running estimate, in ms at 8 kHz): our last value
  // lies within tshark's range and within 3 ms of its mean.
  const double ourJitterMs = call.jitterSamples / 8.0;
  EXPECT_LE(ourJitterMs, tshark.maxJitter + 0.5);
  EXPECT_NEAR(tshark.meanJitter, ourJitterMs, 3.0);
  // The target covers the delay's 20 ms spread plus a packet.
  EXPECT_GE(jitterBuffer.preferredBufferSize, 30);
  EXPECT_LE(jitterBuffer.preferredBufferSize, 50);
  std::printf("relayed %d, dropped %d; tshark lost %d, jitter mean %.2f max %.2f ms; ours %.2f ms, "
              "jitter buffer loss %d (Q14), target %d ms\n",
              relayed, dropped, tshark.lost, tshark.meanJitter, tshark.maxJitter, ourJitterMs,
              jitterBuffer.currentPacketLossRate, jitterBuffer.preferredBufferSize);

  // Playout: once the tone is there, no 10 ms frame falls silent.
  EXPECT_EQ(0, SilentFrames(kSeconds - 1));
}

// A path that delivers every tenth packet 60 ms late, after its two
// successors, and loses nothing: the jitter buffer learns that delay and
// plays those packets instead of concealing each of them for the whole call.
TEST_F(ImpairedPathTest, PacketsThatKeepComingLateAreWaitedFor) {
  const int seconds = 10;
  Relayed r;
  ASSERT_NO_FATAL_FAILURE(RunCall(seconds, [](int taken) { return taken % 10 == 5 ? 5 + 60 : 5; }, r));
  EXPECT_EQ(0, r.dropped);
  EXPECT_EQ(0u, r.call.cumulativeLost);
  // Lost at their turn: the first one or two, not one in ten (1638 in Q14).
  EXPECT_LE(r.jitterBuffer.currentPacketLossRate, 2 * 16384 / (seconds * 50));
  EXPECT_GE(r.jitterBuffer.preferredBufferSize, 70);
  EXPECT_LE(r.jitterBuffer.preferredBufferSize, 90);
  EXPECT_EQ(0, SilentFrames(seconds - 1));
}

}  // namespace
}  // namespace voicetest
