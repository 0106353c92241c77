// The send path: 20 ms packets of each codec, RTCP sender reports with the
// CNAME, the RTP-sent and captured-frame hooks and RFC 4733 events, on a
// manual clock.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "support/TempDir.h"
#include "voice_engine/FileAudioDevice.h"

namespace voicetest {
namespace {

// Indexed by channel number. The counters outlive a single test, so a test that reads them has to
// zero them first.
std::array<std::atomic<int>, 8> hookCalls;
void CountingHook(int channel) {
  // Channels beyond the array are ignored instead of being written past its end.
  if (channel >= 0 && channel < 8) ++hookCalls[static_cast<size_t>(channel)];
}

class ChannelSendTest : public EngineFixture {
 protected:
  // The callback is set through a static call that names no engine, so it is cleared here rather
  // than left for the next test.
  void TearDown() override {
    webrtc::VoiceEngine::SetRtpOnSendCallback(nullptr);
    EngineFixture::TearDown();
  }
};

struct CodecRow {
  int payloadType;
  // RTP clock ticks in a 20 ms packet: 160 at 8 kHz, 960 at 48 kHz.
  uint32_t timestampStep;
  int payloadBytes;  // -1: variable
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const CodecRow& row, std::ostream* out) { *out << "pt" << row.payloadType; }

class ChannelCodecTest : public ChannelSendTest, public ::testing::WithParamInterface<CodecRow> {};

TEST_P(ChannelCodecTest, OneSecondGivesFiftyPacketsWithSteadyHeaders) {
  const CodecRow row = GetParam();
  const int ch = SendingChannel(row.payloadType);
  // The null device's silence: without voice activity detection every packet goes.
  ASSERT_EQ(0, codec->SetVADStatus(ch, false));
  unsigned int ssrc = 0;
  ASSERT_EQ(0, rtcp->GetLocalSSRC(ch, ssrc));
  clock->AdvanceMs(1000);
  const auto packets = transport.rtp();
  ASSERT_EQ(50u, packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    const Bytes& p = packets[i];
    // The 12-byte RTP header and at least one byte of payload; the reads below rely on it.
    ASSERT_GE(p.size(), 13u);
    EXPECT_EQ(0x80, p[0]) << "V=2, no padding, extension or CSRC";
    EXPECT_EQ(row.payloadType, p[1] & 0x7f);
    EXPECT_EQ(ssrc, Be32(p, 8));
    if (row.payloadBytes >= 0) { EXPECT_EQ(size_t(12 + row.payloadBytes), p.size()); }
    if (i == 0) continue;
    // The cast lets the expected number wrap from 65535 to 0. The timestamp sum below wraps by
    // itself in 32 bits.
    EXPECT_EQ(uint16_t(Be16(packets[i - 1], 2) + 1), Be16(p, 2));
    EXPECT_EQ(Be32(packets[i - 1], 4) + row.timestampStep, Be32(p, 4));
  }
  webrtc::CallStatistics stats;
  ASSERT_EQ(0, rtcp->GetRTCPStatistics(ch, stats));
  EXPECT_EQ(50, stats.packetsSent);
}

// Payload type 9 is G.722, which samples at 16 kHz but keeps an 8 kHz RTP clock, so its step is
// 160 like that of types 0 and 8.
INSTANTIATE_TEST_SUITE_P(Codecs, ChannelCodecTest,
                         ::testing::Values(CodecRow{0, 160, 160}, CodecRow{8, 160, 160}, CodecRow{9, 160, 160},
                                           CodecRow{120, 960, -1}),
                         [](const auto& info) { return "pt" + std::to_string(info.param.payloadType); });

TEST_F(ChannelSendTest, StopSendStopsThePacketsAndStartSendResumesTheSequence) {
  const int ch = SendingChannel(0);
  clock->AdvanceMs(100);
  ASSERT_EQ(0, base->StopSend(ch));
  clock->AdvanceMs(100);
  EXPECT_EQ(5u, transport.rtp().size());
  ASSERT_EQ(0, base->StartSend(ch));
  clock->AdvanceMs(40);
  const auto packets = transport.rtp();
  ASSERT_EQ(7u, packets.size());
  // Packet 4 is the last before the stop and packet 5 the first after the restart, so the pause
  // must not use up sequence numbers.
  EXPECT_EQ(uint16_t(Be16(packets[4], 2) + 1), Be16(packets[5], 2));
}

// A process stopped for a minute (a debugger, a frozen cgroup)
// resumes on the grid: not with the minute's 3000 packets in one burst,
// and with timestamps that say a minute passed, as after a hold.
TEST_F(ChannelSendTest, AStoppedProcessResumesWithoutTheGapsPackets) {
  const int ch = SendingChannel(0);
  ASSERT_EQ(0, codec->SetVADStatus(ch, false));
  clock->AdvanceMs(100);
  ASSERT_EQ(5u, transport.rtp().size());
  clock->JumpMs(60'000);
  // One packet may leave on the jump itself. The total after another 100 ms is ten either way.
  EXPECT_LE(transport.rtp().size(), 6u);
  clock->AdvanceMs(100);
  const auto packets = transport.rtp();
  ASSERT_EQ(10u, packets.size());
  const Bytes& last = packets[4];
  const Bytes& resumed = packets[5];
  EXPECT_EQ(uint16_t(Be16(last, 2) + 1), Be16(resumed, 2)) << "the sequence goes on";
  // For 8 kHz that is 160 + 480000 ticks: the usual step plus the minute that was skipped.
  EXPECT_EQ(Be32(last, 4) + 160 + 60 * 8000, Be32(resumed, 4)) << "a minute of the sampling clock";
  EXPECT_NE(0, resumed[1] & 0x80) << "a marker: a talkspurt begins";
  EXPECT_EQ(Be32(resumed, 4) + 160, Be32(packets[6], 4));
}

// The far end's receiver, a channel of the engine: it reads what went out,
// each packet at the time it was sent.
class FarEndTest : public ChannelSendTest {
 protected:
  // Advances the clock, handing the far end each packet as it goes out.
  void Run(int ms, int farEnd) {
    // Short steps matter because the receiver takes arrival times from the clock. One long advance
    // would deliver the packets of the whole span at the same instant and show up as jitter.
    for (int step = 0; step < ms; step += 10) {
      clock->AdvanceMs(10);
      const auto packets = transport.rtp();
      for (; handed_ < packets.size(); ++handed_)
        ASSERT_EQ(0, network->ReceivedRTPPacket(farEnd, packets[handed_].data(), packets[handed_].size()));
    }
  }
  // The transport's list keeps growing, so this position is kept between calls to Run and no
  // packet is delivered twice.
  size_t handed_ = 0;
};

struct ResumeRow {
  int payloadType;
  uint32_t rtpClock;
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const ResumeRow& row, std::ostream* out) { *out << "pt" << row.payloadType; }

class ResumeTest : public FarEndTest, public ::testing::WithParamInterface<ResumeRow> {};

// A hold stops the sending for seconds. The far end times what it plays by
// the timestamps: resumed on the old timeline, the voice reads as seconds
// late, its jitter (and the delay its buffer adds) leaps.
TEST_P(ResumeTest, SendingResumedAfterAHoldKeepsTheSamplingClock) {
  const ResumeRow row = GetParam();
  const int farEnd = base->CreateChannel();
  ASSERT_EQ(0, base->StartReceive(farEnd));
  const int ch = SendingChannel(row.payloadType);
  ASSERT_EQ(0, codec->SetVADStatus(ch, false));
  Run(1000, farEnd);
  const size_t beforeHold = transport.rtp().size();
  ASSERT_EQ(50u, beforeHold);
  ASSERT_EQ(0, base->StopSend(ch));
  Run(5000, farEnd);
  ASSERT_EQ(beforeHold, transport.rtp().size());
  ASSERT_EQ(0, base->StartSend(ch));
  // Checked after just five packets, before the running estimate can decay. On the old timeline
  // the five-second gap would be 40000 ticks at 8 kHz, and a sixteenth of that, 2500, would enter
  // the jitter; the limit is 160 / 16 = 10.
  Run(100, farEnd);
  webrtc::CallStatistics heard;
  ASSERT_EQ(0, rtcp->GetRTCPStatistics(farEnd, heard));
  const uint32_t step = row.rtpClock / 50;
  EXPECT_LT(heard.jitterSamples, step / 16) << "interarrival jitter at the far end";
  Run(900, farEnd);
  const auto packets = transport.rtp();
  ASSERT_EQ(100u, packets.size());

  const Bytes& last = packets[beforeHold - 1];
  const Bytes& resumed = packets[beforeHold];
  EXPECT_EQ(uint16_t(Be16(last, 2) + 1), Be16(resumed, 2)) << "the sequence goes on";
  EXPECT_EQ(Be32(last, 4) + step + 5 * row.rtpClock, Be32(resumed, 4)) << "five seconds of the sampling clock";
  EXPECT_NE(0, resumed[1] & 0x80) << "a marker: a talkspurt begins";
  // Packet 0 is not checked, as it begins the stream, and the resumed packet is skipped because it
  // must carry the marker.
  for (size_t i = 1; i < packets.size(); ++i) {
    if (i == beforeHold) continue;
    EXPECT_EQ(0, packets[i][1] & 0x80) << i;
  }
  ASSERT_EQ(0, rtcp->GetRTCPStatistics(farEnd, heard));
  // The hold used no sequence numbers, so the far end sees no gap to count as loss.
  EXPECT_EQ(0u, heard.cumulativeLost);
  EXPECT_LT(heard.jitterSamples, step / 16);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ResumeTest, ::testing::Values(ResumeRow{0, 8000}, ResumeRow{120, 48000}),
                         [](const auto& info) { return "pt" + std::to_string(info.param.payloadType); });

TEST_F(ChannelSendTest, TheHookCountsOnlyPacketsTheTransportAccepted) {
  for (auto& count : hookCalls) count = 0;
  webrtc::VoiceEngine::SetRtpOnSendCallback(&CountingHook);
  const int first = SendingChannel(0);
  const int second = SendingChannel(8);
  clock->AdvanceMs(200);
  EXPECT_EQ(10, hookCalls[static_cast<size_t>(first)].load());
  EXPECT_EQ(10, hookCalls[static_cast<size_t>(second)].load());
  // The transport still records what it is offered while refusing: two channels with ten packets
  // before and ten after make the 40 below, yet the hook counts stay at ten.
  transport.Refuse(true);
  clock->AdvanceMs(200);
  EXPECT_EQ(40u, transport.rtp().size()) << "the packets were offered";
  EXPECT_EQ(10, hookCalls[static_cast<size_t>(first)].load());
  EXPECT_EQ(10, hookCalls[static_cast<size_t>(second)].load());
  webrtc::CallStatistics stats;
  rtcp->GetRTCPStatistics(first, stats);
  EXPECT_EQ(10, stats.packetsSent);
}

struct SeenFrame {
  int channel;
  size_t count;
  int peak;
};
// Guards seen, which the hook appends to and the tests clear and read.
std::mutex seenMutex;
std::vector<SeenFrame> seen;
void RecordingFrameHook(int channel, const int16_t* samples, size_t count) {
  int peak = 0;
  // Widened to int so that -32768 has a representable absolute value.
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
  std::lock_guard<std::mutex> lock(seenMutex);
  seen.push_back({channel, count, peak});
}
// Returns a copy, so callers can walk through it without holding the lock.
std::vector<SeenFrame> Seen() {
  std::lock_guard<std::mutex> lock(seenMutex);
  return seen;
}

// The microphone: 100 ms of a loud tone, then silence.
class CapturedFrameHookTest : public ChannelSendTest {
 protected:
  // The tone has to be on disk before the engine gets a device that reads it. The lambda holds its
  // own copy of the path, as the local string ends with this function.
  void SetUp() override {
    const std::string tone = dir.File("tone.wav");
    ASSERT_TRUE(WriteTone(tone, 1000, 0.1, 12000));
    SetUpEngine([tone] { return std::make_unique<norv::voice::FileAudioDevice>(tone, ""); });
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.clear();
  }
  void TearDown() override {
    norv::voice::SetCapturedFrameHookForTesting(nullptr);
    ChannelSendTest::TearDown();
  }
  testsupport::TempDir dir;
};

TEST_F(CapturedFrameHookTest, SeesEachCapturedFrameOfASendingChannelAndNothingElse) {
  norv::voice::SetCapturedFrameHookForTesting(&RecordingFrameHook);
  const int idle = base->CreateChannel();
  ASSERT_GE(idle, 0);
  clock->AdvanceMs(50);
  EXPECT_TRUE(Seen().empty()) << "no channel sends";
  const int ch = SendingChannel(0);
  clock->AdvanceMs(200);
  const auto frames = Seen();
  // Frames are 10 ms, so 200 ms gives 20 of them, two for each packet sent.
  ASSERT_EQ(20u, frames.size());
  for (const SeenFrame& frame : frames) {
    EXPECT_EQ(ch, frame.channel);
    EXPECT_EQ(480u, frame.count) << "10 ms at 48 kHz";
  }
  EXPECT_GT(frames.front().peak, 3000) << "the tone";
  EXPECT_EQ(0, frames.back().peak) << "the silence after it";
  ASSERT_EQ(0, base->StopSend(ch));
  clock->AdvanceMs(50);
  EXPECT_EQ(20u, Seen().size());
  norv::voice::SetCapturedFrameHookForTesting(nullptr);
  ASSERT_EQ(0, base->StartSend(ch));
  clock->AdvanceMs(50);
  EXPECT_EQ(20u, Seen().size()) << "a removed hook sees nothing";
  // Ten packets from the 200 ms with the hook and two from the last 50 ms, where a third packet is
  // not yet full.
  EXPECT_EQ(10u + 2u, transport.rtp().size()) << "the hook left the packets alone";
}

TEST_F(ChannelSendTest, RtcpSenderReportsCarryTheCname) {
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, network->RegisterExternalTransport(ch, transport));
  ASSERT_EQ(0, rtcp->SetRTCP_CNAME(ch, "media@norv.invalid"));
  ASSERT_EQ(0, rtcp->SetRTCPStatus(ch, true));
  ASSERT_EQ(0, base->StartSend(ch));
  clock->AdvanceMs(990);
  EXPECT_TRUE(transport.rtcp().empty());
  clock->AdvanceMs(10);
  auto reports = transport.rtcp();
  ASSERT_EQ(1u, reports.size());
  const Bytes& r = reports[0];
  unsigned int ssrc = 0;
  rtcp->GetLocalSSRC(ch, ssrc);
  ASSERT_GE(r.size(), 28u + 4u);
  EXPECT_EQ(0x80, r[0]) << "SR without report blocks";
  EXPECT_EQ(200, r[1]);
  // RTCP lengths count 32-bit words less one: 28 / 4 - 1 = 6.
  EXPECT_EQ(6, Be16(r, 2));
  EXPECT_EQ(ssrc, Be32(r, 4));
  EXPECT_EQ(50u, Be32(r, 20)) << "packets sent up to the report";
  // The octet count covers payload only, without the 12-byte headers.
  EXPECT_EQ(50u * 160, Be32(r, 24));
  const size_t sdes = 28;
  EXPECT_EQ(202, r[sdes + 1]);
  EXPECT_EQ(ssrc, Be32(r, sdes + 4));
  EXPECT_EQ(1, r[sdes + 8]) << "CNAME item";
  ASSERT_EQ(18, r[sdes + 9]);
  EXPECT_EQ("media@norv.invalid", std::string(r.begin() + sdes + 10, r.begin() + sdes + 28));
  // The SDES packet must end exactly where the compound packet does; the 4 is the word its length
  // field leaves out.
  EXPECT_EQ(r.size(), sdes + 4 + size_t(Be16(r, sdes + 2)) * 4);
  clock->AdvanceMs(5000);
  // The second report falls within these five seconds, and only one does.
  EXPECT_EQ(2u, transport.rtcp().size());
  ASSERT_EQ(0, rtcp->SetRTCPStatus(ch, false));
  clock->AdvanceMs(10000);
  EXPECT_EQ(2u, transport.rtcp().size());
}

TEST_F(ChannelSendTest, TelephoneEventsFollowEachOtherWithThreeEndPackets) {
  const int ch = SendingChannel(0);
  clock->AdvanceMs(40);
  // 160 ms makes eight packets of 20 ms. The last is sent three times with the E bit, so an event
  // takes ten packets. The second event is requested while the first is pending and has to wait
  // for it.
  ASSERT_EQ(0, dtmf->SendTelephoneEvent(ch, 1, true, 160, 10));
  ASSERT_EQ(0, dtmf->SendTelephoneEvent(ch, 11, true, 160, 10));
  clock->AdvanceMs(400);
  const auto packets = transport.rtp();
  // The 400 ms hold 20 packet turns: eight for each event and four of audio. The two repeated end
  // packets of each event come on top without a turn of their own, which gives 24 after the first
  // two audio packets.
  ASSERT_EQ(2u + 10u + 10u + 4u, packets.size());
  const uint32_t audioTs = Be32(packets[1], 4);
  for (int event = 0; event < 2; ++event) {
    const size_t first = 2 + 10 * static_cast<size_t>(event);
    // The first event starts one step after the last audio packet, at +160, and the second eight
    // steps later, at +1440.
    const uint32_t eventTs = audioTs + 160 * (1 + 8 * static_cast<uint32_t>(event));
    for (size_t i = 0; i < 10; ++i) {
      SCOPED_TRACE("event " + std::to_string(event) + " packet " + std::to_string(i));
      const Bytes& p = packets[first + i];
      ASSERT_EQ(16u, p.size());
      EXPECT_EQ(101, p[1] & 0x7f);
      EXPECT_EQ(i == 0, (p[1] & 0x80) != 0) << "marker on the first packet only";
      EXPECT_EQ(eventTs, Be32(p, 4));
      EXPECT_EQ(event == 0 ? 1 : 11, p[12]);
      EXPECT_EQ(i >= 7, (p[13] & 0x80) != 0) << "E bit";
      EXPECT_EQ(10, p[13] & 0x3f) << "volume";
      // Grows from 160 to 1280 ticks at the eighth packet, then stays there for the two repeats.
      EXPECT_EQ(std::min<size_t>(i + 1, 8) * 160, Be16(p, 14)) << "duration";
    }
  }
  // Repeated end packets take fresh sequence numbers, though their timestamp and duration do not
  // change.
  for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(uint16_t(Be16(packets[i - 1], 2) + 1), Be16(packets[i], 2));
  EXPECT_EQ(0, packets.back()[1] & 0x7f) << "audio resumes";
  // One step plus two events of eight steps: audio resumes 2720 ticks on, as if it had never
  // paused.
  EXPECT_EQ(audioTs + 160 * 17, Be32(packets[22], 4));
}

}  // namespace
}  // namespace voicetest
