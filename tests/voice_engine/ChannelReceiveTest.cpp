// The receive path: RFC 3550 statistics against hand-computed tables (A.1
// sequence checks with probation, A.3 loss, A.8 jitter), the round trip
// from a scripted peer's report, and bad packets dropped and counted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineFixture.h"
#include "voice_engine/VoECallReport.h"
#include "voice_engine/VoENetEqStats.h"

namespace voicetest {
namespace {

constexpr uint32_t kPeerSsrc = 0x11223344;

Bytes Rtp(uint16_t seq, uint32_t ts, uint8_t pt = 0, uint32_t ssrc = kPeerSsrc, size_t payload = 160) {
  Bytes p(12 + payload, 0xd5);
  p[0] = 0x80;
  p[1] = pt;
  p[2] = seq >> 8;
  p[3] = seq & 0xff;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  return p;
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

struct Arrival {
  uint16_t seq;
  int atMs;
};

struct StatsRow {
  const char* name;
  // In arrival order; packet timestamps are 160 per sequence step from the first.
  std::vector<Arrival> arrivals;
  unsigned short fractionLost;
  unsigned int cumulativeLost;
  unsigned int extendedMax;
  unsigned int jitter;
  int packetsReceived;
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const StatsRow& row, std::ostream* out) { *out << row.name; }

// Values worked by hand from the RFC's algorithms. The first packet of a
// source is on probation and not counted; jitter starts with the second.
// Transit is in 1/8 ms (PCMU's clock).
const StatsRow kStatsRows[] = {
    // base 101; received 101,102,105,106,108,109 = 6 of 9; 3*256/9 = 85
    {"loss", {{100, 0}, {101, 20}, {102, 40}, {105, 100}, {106, 120}, {108, 160}, {109, 180}}, 85, 3, 109, 0, 7},
    // base 2; 4 after 5 counts as received; its 25 ms delay: J*16 = 200, then 200 + 200 - 13 = 387 -> 24
    {"reordering", {{1, 0}, {2, 20}, {3, 40}, {5, 80}, {4, 85}, {6, 100}}, 0, 0, 6, 24, 6},
    // base 11; 12 twice: 4 received of 3 expected, negative loss reads 0; J*16 = 40, 77 -> 4
    {"duplicates", {{10, 0}, {11, 20}, {12, 40}, {12, 45}, {13, 60}}, 0, 0, 13, 4, 5},
    // base 65534; 0 wraps: one cycle, highest 65536 + 2
    {"wrap", {{65533, 0}, {65534, 20}, {65535, 40}, {0, 60}, {1, 80}, {2, 100}}, 0, 0, 65538, 0, 6},
    // base 65535; 0 missing across the wrap: 1 of 4 lost, 256/4 = 64
    {"loss across wrap", {{65534, 0}, {65535, 20}, {1, 60}, {2, 80}}, 64, 1, 65538, 0, 4},
    // transit 0, 0, 40, 0, 80 -> J*16: 40, 77, 152 -> 9
    {"jitter", {{0, 0}, {1, 20}, {2, 45}, {3, 60}, {4, 90}}, 0, 0, 4, 9, 5},
};

class ChannelStatsTest : public EngineFixture, public ::testing::WithParamInterface<StatsRow> {};

TEST_P(ChannelStatsTest, MatchesTheHandComputedTable) {
  const StatsRow& row = GetParam();
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, base->StartReceive(ch));
  int64_t nowMs = 0;
  for (const Arrival& arrival : row.arrivals) {
    clock->AdvanceMs(arrival.atMs - nowMs);
    nowMs = arrival.atMs;
    const uint16_t step = static_cast<uint16_t>(arrival.seq - row.arrivals[0].seq);
    const Bytes p = Rtp(arrival.seq, 160u * step);
    ASSERT_EQ(0, network->ReceivedRTPPacket(ch, p.data(), p.size()));
  }
  webrtc::CallStatistics stats;
  ASSERT_EQ(0, rtcp->GetRTCPStatistics(ch, stats));
  EXPECT_EQ(row.fractionLost, stats.fractionLost);
  EXPECT_EQ(row.cumulativeLost, stats.cumulativeLost);
  EXPECT_EQ(row.extendedMax, stats.extendedMax);
  EXPECT_EQ(row.jitter, stats.jitterSamples);
  EXPECT_EQ(row.packetsReceived, stats.packetsReceived);
  EXPECT_EQ(row.packetsReceived * 160, stats.bytesReceived);
}

INSTANTIATE_TEST_SUITE_P(Rfc3550, ChannelStatsTest, ::testing::ValuesIn(kStatsRows), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
});

TEST_F(EngineFixture, FractionLostCoversTheIntervalSinceTheLastReport) {
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, network->RegisterExternalTransport(ch, transport));
  ASSERT_EQ(0, base->StartReceive(ch));
  for (uint16_t seq : {100, 101, 102, 105, 106, 108, 109}) {
    const Bytes p = Rtp(seq, 160u * seq);
    network->ReceivedRTPPacket(ch, p.data(), p.size());
  }
  ASSERT_EQ(0, rtcp->SetRTCPStatus(ch, true));
  clock->AdvanceMs(1000);
  const auto reports = transport.rtcp();
  ASSERT_EQ(1u, reports.size());
  const Bytes& rr = reports[0];
  EXPECT_EQ(0x81, rr[0]) << "RR with one block";
  EXPECT_EQ(201, rr[1]);
  EXPECT_EQ(kPeerSsrc, Be32(rr, 8));
  EXPECT_EQ(85, rr[12]);
  EXPECT_EQ(3u, uint32_t(rr[13]) << 16 | Be16(rr, 14));
  EXPECT_EQ(109u, Be32(rr, 16));
  EXPECT_EQ(0u, Be32(rr, 24)) << "no SR heard: LSR 0";
  for (uint16_t seq = 110; seq < 120; ++seq) {
    const Bytes p = Rtp(seq, 160u * seq);
    network->ReceivedRTPPacket(ch, p.data(), p.size());
  }
  webrtc::CallStatistics stats;
  rtcp->GetRTCPStatistics(ch, stats);
  EXPECT_EQ(0, stats.fractionLost);
  EXPECT_EQ(3u, stats.cumulativeLost);
  EXPECT_EQ(119u, stats.extendedMax);
}

// The wall clock set back or forward between our report and the peer's
// answer to it leaves the round trip as it was.
TEST_F(EngineFixture, AWallClockStepLeavesTheRoundTripAlone) {
  for (const int64_t stepUs : {-3'600'000'000LL, 3'600'000'000LL}) {
    SCOPED_TRACE(stepUs);
    const int ch = SendingChannel(0);
    ASSERT_EQ(0, rtcp->SetRTCPStatus(ch, true));
    const size_t before = transport.rtcp().size();
    clock->AdvanceMs(1000);
    const auto reports = transport.rtcp();
    ASSERT_GT(reports.size(), before);
    const Bytes& sr = reports.back();
    ASSERT_EQ(200, sr[1]);
    const uint32_t lsr = Be32(sr, 8) << 16 | Be32(sr, 12) >> 16;
    unsigned int ssrc = 0;
    rtcp->GetLocalSSRC(ch, ssrc);
    // Held 250 ms by the peer, back 400 ms after it went.
    Bytes rr(32, 0);
    rr[0] = 0x81;
    rr[1] = 201;
    rr[3] = 7;
    Put32(rr, 4, kPeerSsrc);
    Put32(rr, 8, ssrc);
    Put32(rr, 24, lsr);
    Put32(rr, 28, 16384);
    clock->StepWall(stepUs);
    clock->AdvanceMs(400);
    ASSERT_EQ(0, network->ReceivedRTCPPacket(ch, rr.data(), rr.size()));
    webrtc::CallStatistics stats;
    rtcp->GetRTCPStatistics(ch, stats);
    EXPECT_GE(stats.rttMs, 149);
    EXPECT_LE(stats.rttMs, 150);
    clock->StepWall(-stepUs);
    ASSERT_EQ(0, base->DeleteChannel(ch));
  }
}

TEST_F(EngineFixture, RoundTripComesFromThePeersLsrAndDlsr) {
  const int ch = SendingChannel(0);
  ASSERT_EQ(0, rtcp->SetRTCPStatus(ch, true));
  webrtc::CallStatistics stats;
  rtcp->GetRTCPStatistics(ch, stats);
  EXPECT_EQ(-1, stats.rttMs);
  clock->AdvanceMs(1000);
  const auto reports = transport.rtcp();
  ASSERT_EQ(1u, reports.size());
  const Bytes& sr = reports[0];
  ASSERT_EQ(200, sr[1]);
  const uint32_t lsr = Be32(sr, 8) << 16 | Be32(sr, 12) >> 16;
  unsigned int ssrc = 0;
  rtcp->GetLocalSSRC(ch, ssrc);

  // The peer held our report 250 ms; it reaches us 400 ms after we sent it.
  Bytes rr(32, 0);
  rr[0] = 0x81;
  rr[1] = 201;
  rr[3] = 7;
  Put32(rr, 4, kPeerSsrc);
  Put32(rr, 8, ssrc);
  Put32(rr, 24, lsr);
  Put32(rr, 28, 16384);
  clock->AdvanceMs(400);
  ASSERT_EQ(0, network->ReceivedRTCPPacket(ch, rr.data(), rr.size()));
  rtcp->GetRTCPStatistics(ch, stats);
  // 150 ms, give or take the 1/65536 s rounding of the NTP fields.
  EXPECT_GE(stats.rttMs, 149);
  EXPECT_LE(stats.rttMs, 150);

  // A block about another source leaves it alone.
  Put32(rr, 8, ssrc + 1);
  Put32(rr, 28, 0);
  ASSERT_EQ(0, network->ReceivedRTCPPacket(ch, rr.data(), rr.size()));
  rtcp->GetRTCPStatistics(ch, stats);
  EXPECT_LE(stats.rttMs, 150);

  // A second answer, held 125 ms: 275 ms. The call report sums both up.
  Put32(rr, 8, ssrc);
  Put32(rr, 28, 8192);
  ASSERT_EQ(0, network->ReceivedRTCPPacket(ch, rr.data(), rr.size()));
  webrtc::VoECallReport* report = webrtc::VoECallReport::GetInterface(engine);
  webrtc::StatVal rtt{};
  ASSERT_EQ(0, report->GetRoundTripTimeSummary(ch, rtt));
  EXPECT_GE(rtt.min, 149);
  EXPECT_LE(rtt.min, 150);
  EXPECT_GE(rtt.max, 274);
  EXPECT_LE(rtt.max, 275);
  EXPECT_GE(rtt.average, 211);
  EXPECT_LE(rtt.average, 212);
  ASSERT_EQ(0, report->ResetCallReportStatistics(-1));
  ASSERT_EQ(0, report->GetRoundTripTimeSummary(ch, rtt));
  EXPECT_EQ(-1, rtt.min);
  EXPECT_EQ(-1, rtt.max);
  EXPECT_EQ(-1, rtt.average);
  report->Release();
}

TEST_F(EngineFixture, OurReportAnswersThePeersSenderReport) {
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, network->RegisterExternalTransport(ch, transport));
  ASSERT_EQ(0, base->StartReceive(ch));
  for (uint16_t seq = 1; seq < 5; ++seq) {
    const Bytes p = Rtp(seq, 160u * seq);
    network->ReceivedRTPPacket(ch, p.data(), p.size());
  }
  Bytes sr(28, 0);
  sr[0] = 0x80;
  sr[1] = 200;
  sr[3] = 6;
  Put32(sr, 4, kPeerSsrc);
  Put32(sr, 8, 0xAABBCCDD);
  Put32(sr, 12, 0xEEFF0011);
  ASSERT_EQ(0, rtcp->SetRTCPStatus(ch, true));
  clock->AdvanceMs(500);
  ASSERT_EQ(0, network->ReceivedRTCPPacket(ch, sr.data(), sr.size()));
  clock->AdvanceMs(500);
  const auto reports = transport.rtcp();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0xCCDDEEFFu, Be32(reports[0], 24)) << "LSR: the middle 32 bits";
  EXPECT_EQ(32768u, Be32(reports[0], 28)) << "DLSR: half a second";
}

TEST_F(EngineFixture, DeadOrAliveSamplesTellWhetherRtpArrived) {
  struct Recorder : webrtc::VoEConnectionObserver {
    void OnPeriodicDeadOrAlive(int, bool alive) override { samples.push_back(alive); }
    std::vector<bool> samples;
  } observer;
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, network->RegisterDeadOrAliveObserver(ch, observer));
  ASSERT_EQ(0, network->SetPeriodicDeadOrAliveStatus(ch, true, 2));
  const Bytes p = Rtp(1, 160);
  network->ReceivedRTPPacket(ch, p.data(), p.size());
  clock->AdvanceMs(2000);
  clock->AdvanceMs(2000);
  network->ReceivedRTPPacket(ch, p.data(), p.size());
  clock->AdvanceMs(2000);
  EXPECT_EQ((std::vector<bool>{true, false, true}), observer.samples);
  ASSERT_EQ(0, network->DeRegisterDeadOrAliveObserver(ch));
  clock->AdvanceMs(4000);
  EXPECT_EQ(3u, observer.samples.size());
}

struct BadRow {
  const char* name;
  Bytes packet;
  bool rtcp;
};

Bytes Mutated(Bytes p, size_t at, uint8_t value) {
  p[at] = value;
  return p;
}

Bytes Sr() {
  Bytes sr(28, 0);
  sr[0] = 0x80;
  sr[1] = 200;
  sr[3] = 6;
  return sr;
}

Bytes Appended(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<BadRow>& BadRows() {
  static const std::vector<BadRow> rows = {
      {"rtp_short", Bytes(11, 0x80), false},
      {"rtp_version_1", Mutated(Rtp(1, 160), 0, 0x40), false},
      {"rtp_csrc_beyond_end", Mutated(Rtp(1, 160, 0, kPeerSsrc, 8), 0, 0x83), false},
      {"rtp_extension_beyond_end", Mutated(Mutated(Rtp(1, 160, 0, kPeerSsrc, 8), 0, 0x90), 14, 0x10), false},
      {"rtp_padding_zero", Mutated(Mutated(Rtp(1, 160), 0, 0xa0), 171, 0), false},
      {"rtp_padding_beyond_payload", Mutated(Mutated(Rtp(1, 160), 0, 0xa0), 171, 200), false},
      {"rtp_unknown_payload_type", Rtp(1, 160, 50), false},
      {"rtcp_short", Bytes{0x80, 200, 0}, true},
      {"rtcp_version_1", Mutated(Sr(), 0, 0x40), true},
      {"rtcp_length_beyond_end", Mutated(Sr(), 3, 7), true},
      {"rtcp_trailing_bytes", Appended(Sr(), Bytes{0x80, 202}), true},
      {"rtcp_first_not_a_report", Bytes{0x81, 202, 0, 1, 0, 0, 0, 1}, true},
      {"rtcp_unknown_type", Appended(Sr(), Bytes{0x80, 210, 0, 0}), true},
      {"rtcp_block_count_beyond_length", Mutated(Sr(), 0, 0x81), true},
  };
  return rows;
}

class BadPacketTest : public EngineFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(BadPacketTest, IsDroppedAndCounted) {
  const BadRow& row = BadRows()[GetParam()];
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, base->StartReceive(ch));
  const int result = row.rtcp ? network->ReceivedRTCPPacket(ch, row.packet.data(), row.packet.size())
                              : network->ReceivedRTPPacket(ch, row.packet.data(), row.packet.size());
  EXPECT_EQ(-1, result);
  unsigned int rtp = 0, rtcpDropped = 0;
  ASSERT_EQ(0, rtcp->GetDroppedPackets(ch, rtp, rtcpDropped));
  EXPECT_EQ(row.rtcp ? 0u : 1u, rtp);
  EXPECT_EQ(row.rtcp ? 1u : 0u, rtcpDropped);
  webrtc::CallStatistics stats;
  rtcp->GetRTCPStatistics(ch, stats);
  EXPECT_EQ(0, stats.packetsReceived);
  webrtc::CodecInst inst{};
  EXPECT_EQ(-1, codec->GetRecCodec(ch, inst));
}

INSTANTIATE_TEST_SUITE_P(Rows, BadPacketTest, ::testing::Range<size_t>(0, 14),
                         [](const auto& info) { return std::string(BadRows()[info.param].name); });

struct NoAudioRow {
  const char* name;
  // One packet every 20 ms, in sequence: a audio (PCMU), e a telephone
  // event, c comfort noise, - an audio packet lost on the way.
  std::string script;
  int lost;      // audio packets
  int expected;  // audio packets from the first to the last received
  int consecutiveLoss;
};

void PrintTo(const NoAudioRow& row, std::ostream* out) { *out << row.name; }

const NoAudioRow kNoAudioRows[] = {
    {"events_in_place_of_audio", std::string(40, 'a') + std::string(10, 'e') + std::string(50, 'a'), 0, 90,
     0},
    {"events_beside_audio", std::string(40, 'a') + "aeaeaeaeae" + std::string(40, 'a'), 0, 85, 0},
    {"comfort_noise_in_a_pause", std::string(40, 'a') + "ccccc" + std::string(50, 'a'), 0, 90, 0},
    {"a_loss_before_an_event_still_counts",
     std::string(39, 'a') + "-" + std::string(10, 'e') + std::string(50, 'a'), 1, 90, 1},
};

class NoAudioPacketTest : public EngineFixture, public ::testing::WithParamInterface<NoAudioRow> {
 protected:
  // A receiving, playing channel that got the row's packets and played them out.
  int Received(const NoAudioRow& row) {
    const int ch = base->CreateChannel();
    EXPECT_EQ(0, base->StartReceive(ch));
    EXPECT_EQ(0, base->StartPlayout(ch));
    uint32_t eventStart = 0;
    for (size_t i = 0; i < row.script.size(); ++i) {
      const uint16_t seq = static_cast<uint16_t>(1000 + i);
      const uint32_t ts = 160u * static_cast<uint32_t>(i);
      const char kind = row.script[i];
      Bytes p;
      if (kind == 'a') {
        p = Rtp(seq, ts);
      } else if (kind == 'c') {
        p = Rtp(seq, ts, 13, kPeerSsrc, 1);
        p[12] = 60;  // noise level
      } else if (kind == 'e') {
        // Every packet of an event carries the timestamp of its start.
        if (i == 0 || row.script[i - 1] != 'e') eventStart = ts;
        const bool end = i + 1 == row.script.size() || row.script[i + 1] != 'e';
        p = Rtp(seq, eventStart, 101, kPeerSsrc, 4);
        p[12] = 5;
        p[13] = static_cast<uint8_t>((end ? 0x80 : 0) | 10);
        p[14] = static_cast<uint8_t>((ts + 160 - eventStart) >> 8);
        p[15] = static_cast<uint8_t>(ts + 160 - eventStart);
      }
      if (!p.empty()) {
        EXPECT_EQ(0, network->ReceivedRTPPacket(ch, p.data(), p.size())) << i;
      }
      clock->AdvanceMs(20);
    }
    clock->AdvanceMs(500);  // the last packets play out
    return ch;
  }
};

// Events and comfort noise take sequence numbers of the peer's stream but
// hold no audio for the jitter buffer: their turns pass without a loss.
TEST_P(NoAudioPacketTest, TakeTheirSequenceNumbersWithoutALoss) {
  const NoAudioRow& row = GetParam();
  const int ch = Received(row);
  webrtc::VoENetEqStats* neteq = webrtc::VoENetEqStats::GetInterface(engine);
  webrtc::NetworkStatisticsEx stats{};
  EXPECT_EQ(0, neteq->GetNetworkStatistics(ch, stats));
  neteq->Release();
  EXPECT_EQ(row.lost * 16384 / row.expected, stats.currentPacketLossRate);
  EXPECT_EQ(row.consecutiveLoss, stats.consecutiveLossCount);
  EXPECT_EQ(0, stats.currentDiscardRate);
}

// Packets every 20 ms on the dot: no jitter. An event's packets all carry
// its start, so their timestamps say nothing about when they were sent.
TEST_P(NoAudioPacketTest, LeaveTheInterarrivalJitterAlone) {
  const NoAudioRow& row = GetParam();
  const int ch = Received(row);
  webrtc::CallStatistics stats;
  ASSERT_EQ(0, rtcp->GetRTCPStatistics(ch, stats));
  EXPECT_EQ(0u, stats.jitterSamples);
  EXPECT_EQ(static_cast<unsigned>(row.lost), stats.cumulativeLost);
}

INSTANTIATE_TEST_SUITE_P(Rows, NoAudioPacketTest, ::testing::ValuesIn(kNoAudioRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineFixture, ValidPacketsWithCsrcExtensionAndPaddingAreAccepted) {
  const int ch = base->CreateChannel();
  Bytes p = Rtp(7, 1120, 9, kPeerSsrc, 4 + 12 + 20 + 4);
  p[0] = 0x80 | 0x20 | 0x10 | 1;  // padding, extension, one CSRC
  p[16 + 2] = 0;
  p[16 + 3] = 2;  // extension of two words
  p.back() = 4;   // four bytes of padding
  ASSERT_EQ(0, network->ReceivedRTPPacket(ch, p.data(), p.size()));
  webrtc::CallStatistics stats;
  rtcp->GetRTCPStatistics(ch, stats);
  EXPECT_EQ(1, stats.packetsReceived);
  EXPECT_EQ(20, stats.bytesReceived);
  webrtc::CodecInst inst{};
  ASSERT_EQ(0, codec->GetRecCodec(ch, inst));
  EXPECT_STREQ("G722", inst.plname);
}

}  // namespace
}  // namespace voicetest
