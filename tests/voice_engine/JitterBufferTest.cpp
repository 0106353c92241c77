// The decoders and the jitter buffer on scripted arrivals: what is lost,
// discarded and concealed, the longest run of losses, the target delay
// against the arrivals' spread, and playout that never stops.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "voice_engine/AudioDecoder.h"
#include "voice_engine/AudioEncoder.h"
#include "voice_engine/CodecList.h"
#include "voice_engine/JitterBuffer.h"

namespace voicetest {
namespace {

using norv::voice::AudioDecoder;
using norv::voice::AudioEncoder;
using norv::voice::CodecList;
using norv::voice::JitterBuffer;

const webrtc::CodecInst& Codec(int payloadType) { return *CodecList::ByPayloadType(payloadType); }

std::vector<int16_t> Tone(double hz, int rate, size_t count, size_t from = 0, double amplitude = 8000) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(from + i) / rate)));
  return out;
}

double Rms(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return count ? std::sqrt(sum / double(count)) : 0;
}

// The strongest of a few probe frequencies, by correlation.
double Strongest(const std::vector<int16_t>& samples, int rate, const std::vector<double>& probes) {
  double best = 0, bestPower = -1;
  for (double hz : probes) {
    double re = 0, im = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      re += samples[i] * std::cos(2 * M_PI * hz * double(i) / rate);
      im += samples[i] * std::sin(2 * M_PI * hz * double(i) / rate);
    }
    if (re * re + im * im > bestPower) {
      bestPower = re * re + im * im;
      best = hz;
    }
  }
  return best;
}

struct DecoderRow {
  int payloadType;
  int rate;
  int ticksPer20Ms;
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const DecoderRow& row, std::ostream* out) { *out << "pt" << row.payloadType; }

class DecoderTest : public ::testing::TestWithParam<DecoderRow> {};

// Our encoder's 20 ms packets of a 1 kHz tone decode to 20 ms of that tone;
// a lost packet is made up, and a long loss fades out instead of buzzing.
TEST_P(DecoderTest, DecodesTheToneAndFadesLosses) {
  const DecoderRow row = GetParam();
  auto encoder = AudioEncoder::Make(Codec(row.payloadType));
  auto decoder = AudioDecoder::Make(Codec(row.payloadType));
  ASSERT_TRUE(encoder && decoder);
  EXPECT_EQ(row.rate, decoder->sampleRate());
  const size_t packet = static_cast<size_t>(row.rate / 50);
  std::vector<int16_t> decoded;
  for (int n = 0; n < 10; ++n) {
    std::vector<int16_t> pcm = Tone(1000, row.rate, packet, n * packet);
    uint8_t payload[AudioEncoder::kMaxPayload];
    const int length = encoder->Encode(pcm.data(), packet, payload);
    ASSERT_GT(length, 0);
    EXPECT_EQ(row.ticksPer20Ms, AudioDecoder::PayloadTicks(Codec(row.payloadType), payload, size_t(length)));
    int16_t out[AudioDecoder::kMaxSamples];
    ASSERT_EQ(int(packet), decoder->Decode(payload, size_t(length), out));
    decoded.insert(decoded.end(), out, out + packet);
  }
  const std::vector<int16_t> tail(decoded.end() - long(packet) * 5, decoded.end());
  EXPECT_EQ(1000, Strongest(tail, row.rate, {500, 800, 1000, 1250, 2000}));
  const double level = Rms(tail.data(), tail.size());
  EXPECT_GT(level, 8000 / std::sqrt(2.0) * 0.7);

  // 10 ms of concealment keeps much of the level; 200 ms later it is gone.
  std::vector<int16_t> made(static_cast<size_t>(row.rate / 100));
  decoder->Conceal(made.data(), made.size());
  EXPECT_GT(Rms(made.data(), made.size()), 1000);
  for (int n = 0; n < 20; ++n) decoder->Conceal(made.data(), made.size());
  EXPECT_LT(Rms(made.data(), made.size()), level / 10);

  int16_t out[AudioDecoder::kMaxSamples];
  EXPECT_EQ(-1, decoder->Decode(nullptr, 0, out));
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecoderTest,
                         ::testing::Values(DecoderRow{0, 8000, 160}, DecoderRow{8, 8000, 160},
                                           DecoderRow{9, 16000, 160}, DecoderRow{120, 48000, 960}),
                         [](const auto& info) { return std::string(Codec(info.param.payloadType).plname); });

TEST(DecoderTest, PayloadsThatCannotBeAudioAreRefused) {
  const uint8_t opusBad[] = {0xff, 0xff};  // code 3 with no frame count
  EXPECT_EQ(-1, AudioDecoder::PayloadTicks(Codec(120), opusBad, sizeof opusBad));
  std::vector<uint8_t> big(1501, 0xd5);
  EXPECT_EQ(-1, AudioDecoder::PayloadTicks(Codec(0), big.data(), big.size()));
  EXPECT_EQ(-1, AudioDecoder::PayloadTicks(Codec(0), big.data(), 0));
  EXPECT_EQ(nullptr, AudioDecoder::Make(Codec(13)));
}

// One PCMU packet as it arrives.
struct Arrival {
  uint32_t seq;  // before wrapping to 16 bits
  int atMs;
  uint32_t timestampOffset = 0;
  uint32_t ssrc = 0x1234;
};

// Packets of 20 ms, sent every 20 ms from sequence `first`, arriving
// `delayMs` later, except those listed in `lost`.
std::vector<Arrival> Steady(uint32_t first, int count, int delayMs = 5, const std::vector<uint32_t>& lost = {}) {
  std::vector<Arrival> out;
  for (int i = 0; i < count; ++i) {
    const uint32_t seq = first + uint32_t(i);
    bool drop = false;
    for (uint32_t l : lost) drop |= l == seq;
    if (!drop) out.push_back({seq, i * 20 + delayMs});
  }
  return out;
}

struct Played {
  int silentAfterStart = 0;  // frames of silence from the first sound to the last arrival
  int firstSoundMs = -1;
  int meanLevelMs = 0, maxLevelMs = 0;  // over the same span
};

// Plays the arrivals through the buffer, pulling every 10 ms on the
// script's clock. The payload, of the codec with that payload type, is a
// 1 kHz tone that runs on with the RTP timestamp, so every packet is audible.
Played Play(JitterBuffer& buffer, std::vector<Arrival> arrivals, int untilMs, int payloadType = 0) {
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });
  const webrtc::CodecInst& codec = Codec(payloadType);
  auto encoder = AudioEncoder::Make(codec);
  const size_t samples = static_cast<size_t>(codec.plfreq / 50);
  const uint32_t ticks = static_cast<uint32_t>(CodecList::RtpClock(codec) / 50);
  Played played;
  size_t next = 0;
  const int lastArrivalMs = arrivals.back().atMs;
  int levelSum = 0, levels = 0;
  for (int now = 0; now < untilMs; now += 10) {
    for (; next < arrivals.size() && arrivals[next].atMs <= now; ++next) {
      const Arrival& a = arrivals[next];
      const uint32_t timestamp = 1000 + a.seq * ticks + a.timestampOffset;
      std::vector<int16_t> pcm = Tone(1000, codec.plfreq, samples, size_t(a.seq % 8000) * samples);
      uint8_t payload[AudioEncoder::kMaxPayload];
      const int length = encoder->Encode(pcm.data(), samples, payload);
      buffer.Insert(a.ssrc, static_cast<uint16_t>(a.seq), timestamp, codec, payload, size_t(length),
                    int64_t(a.atMs) * 1000);
    }
    int16_t frame[JitterBuffer::kFrameSamples];
    buffer.Pull(frame, int64_t(now) * 1000);
    const bool sound = Rms(frame, JitterBuffer::kFrameSamples) > 100;
    if (sound && played.firstSoundMs < 0) played.firstSoundMs = now;
    if (played.firstSoundMs < 0 || now > lastArrivalMs) continue;
    if (!sound) ++played.silentAfterStart;
    levelSum += buffer.levelMs();
    ++levels;
    played.maxLevelMs = std::max(played.maxLevelMs, buffer.levelMs());
  }
  if (levels) played.meanLevelMs = levelSum / levels;
  return played;
}

struct ScriptRow {
  const char* name;
  std::vector<Arrival> arrivals;
  int lostPackets;       // of `expected`, counted when their turn passed
  int expected;
  int discarded;         // of the packets inserted
  int consecutiveLoss;
};

void PrintTo(const ScriptRow& row, std::ostream* out) { *out << row.name; }

std::vector<Arrival> Join(std::vector<Arrival> a, const std::vector<Arrival>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Arrival> Moved(std::vector<Arrival> a, uint32_t seq, int atMs) {
  for (Arrival& x : a)
    if (x.seq == seq) x.atMs = atMs;
  return a;
}

std::vector<Arrival> Jumped(std::vector<Arrival> a, uint32_t fromSeq, uint32_t offset) {
  for (Arrival& x : a)
    if (x.seq >= fromSeq) x.timestampOffset = offset;
  return a;
}

const uint32_t kWrap = 0x10000;

const ScriptRow kScriptRows[] = {
    {"in_order", Steady(100, 50), 0, 50, 0, 0},
    // Gaps of 1 and 3: four of fifty lost, the longest run three.
    {"losses", Steady(100, 50, 5, {110, 120, 121, 122}), 4, 50, 0, 3},
    // 110 arrives 300 ms after its turn: lost when its turn passed, then discarded.
    {"late", Moved(Steady(100, 50), 110, 510), 1, 50, 1, 1},
    // 110 and 111 swap within the target: nothing lost. The run counts the
    // gap 109 -> 111 as seen on arrival.
    {"reordered", Moved(Steady(100, 50), 110, 226), 0, 50, 0, 1},
    {"duplicate", Join(Steady(100, 50), {{105, 105}, {120, 500}}), 0, 50, 2, 0},
    {"sequence_wrap", Steady(kWrap - 20, 50), 0, 50, 0, 0},
    {"loss_across_wrap", Steady(kWrap - 20, 50, 5, {kWrap - 1, kWrap}), 2, 50, 0, 2},
    // The sender's clock leaps by a minute between two packets in sequence.
    {"timestamp_jump", Jumped(Steady(100, 50), 125, 8000 * 60), 0, 50, 0, 0},
};

// Each script with each codec: Opus conceals with its own predictor, G.711
// and G.722 repeat with a fade.
class JitterBufferScript : public ::testing::TestWithParam<std::tuple<ScriptRow, int>> {};

TEST_P(JitterBufferScript, CountsAndKeepsPlaying) {
  const ScriptRow& row = std::get<0>(GetParam());
  JitterBuffer buffer;
  const Played played = Play(buffer, row.arrivals, 50 * 20 + 400, std::get<1>(GetParam()));
  webrtc::NetworkStatisticsEx stats{};
  buffer.GetStatistics(stats);
  EXPECT_EQ(uint16_t(row.lostPackets * 16384 / row.expected), stats.currentPacketLossRate);
  EXPECT_EQ(uint16_t(row.discarded * 16384 / int(row.arrivals.size())), stats.currentDiscardRate);
  EXPECT_EQ(row.consecutiveLoss, stats.consecutiveLossCount);
  EXPECT_EQ(20, stats.preferredBufferSize);
  // Sound from the first packet's arrival plus the target, until the last
  // packet has played: each loss is concealed, never silence.
  EXPECT_GE(played.firstSoundMs, 10);
  EXPECT_LE(played.firstSoundMs, 40);
  EXPECT_EQ(0, played.silentAfterStart);
  // The interval ended with the query.
  buffer.GetStatistics(stats);
  EXPECT_EQ(0, stats.currentPacketLossRate);
  EXPECT_EQ(0, stats.consecutiveLossCount);
}

INSTANTIATE_TEST_SUITE_P(Rows, JitterBufferScript,
                         ::testing::Combine(::testing::ValuesIn(kScriptRows), ::testing::Values(0, 9, 120)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  Codec(std::get<1>(info.param)).plname;
                         });

// A new source mid-stream starts over without a gap longer than the target.
TEST(JitterBufferTest, NewSourceStartsOver) {
  std::vector<Arrival> arrivals = Steady(100, 25);
  for (Arrival a : Steady(40000, 25)) {
    a.atMs += 500;
    a.ssrc = 0x9999;
    arrivals.push_back(a);
  }
  JitterBuffer buffer;
  const Played played = Play(buffer, arrivals, 1000);
  webrtc::NetworkStatisticsEx stats{};
  buffer.GetStatistics(stats);
  EXPECT_EQ(0, stats.currentPacketLossRate);
  EXPECT_EQ(0, stats.currentDiscardRate);
  EXPECT_EQ(0, stats.consecutiveLossCount);
  EXPECT_EQ(0, played.silentAfterStart);
}

// A peer that floods the buffer cannot make it hold more than its bound.
TEST(JitterBufferTest, FullBufferIsBounded) {
  JitterBuffer buffer;
  const std::vector<uint8_t> payload(160, 0xd5);
  size_t most = 0;
  for (uint32_t i = 0; i < 3 * JitterBuffer::kMaxPackets; ++i) {
    buffer.Insert(1, static_cast<uint16_t>(i), i * 160, Codec(0), payload.data(), payload.size(), 0);
    EXPECT_LE(buffer.packets(), JitterBuffer::kMaxPackets);
    most = std::max(most, buffer.BytesHeld());
  }
  EXPECT_LT(most, JitterBuffer::kMaxPackets * (JitterBuffer::kMaxPayload + 256));
}

// Seeded arrivals: 30 ms +- 10 ms of network delay, 5 % loss, so packets
// overtake each other. The target covers the delay's spread (20 ms) plus a
// packet, the buffer stays near it, and the rates match what was scripted.
TEST(JitterBufferTest, FollowsScriptedJitterAndLoss) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay(20, 40);
  std::uniform_real_distribution<double> chance(0, 1);
  const int count = 1500;  // 30 s
  std::vector<Arrival> arrivals;
  int lost = 0, longest = 0, run = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && i < count - 1 && chance(random) < 0.05) {
      ++lost;
      longest = std::max(longest, ++run);
      continue;
    }
    run = 0;
    arrivals.push_back({uint32_t(1000 + i), i * 20 + delay(random)});
  }
  JitterBuffer buffer;
  const Played played = Play(buffer, arrivals, count * 20 + 500);
  webrtc::NetworkStatisticsEx stats{};
  buffer.GetStatistics(stats);
  EXPECT_GE(stats.preferredBufferSize, 30);
  EXPECT_LE(stats.preferredBufferSize, 50);
  // Loss: the scripted 5 %, plus at most a few late packets (0.5 %).
  const int scriptedQ14 = lost * 16384 / count;
  EXPECT_GE(stats.currentPacketLossRate, scriptedQ14);
  EXPECT_LE(stats.currentPacketLossRate, scriptedQ14 + 82);
  EXPECT_LE(stats.currentDiscardRate, 82);
  // Concealment stands for the lost packets' 20 ms: about the loss rate, a
  // little more for buffer underruns.
  EXPECT_GE(stats.currentExpandRate, scriptedQ14 * 8 / 10);
  EXPECT_LE(stats.currentExpandRate, scriptedQ14 * 2 + 164);
  EXPECT_LE(stats.currentAccelerateRate + stats.currentPreemptiveRate, 1640);
  EXPECT_GE(stats.meanWaitingTimeMs, 0);
  EXPECT_LE(stats.maxWaitingTimeMs, 120);
  // The gap detector sees the longest scripted run, or one longer where a
  // packet overtook its predecessor across a gap.
  EXPECT_GE(stats.consecutiveLossCount, longest);
  EXPECT_LE(stats.consecutiveLossCount, longest + 1);
  EXPECT_EQ(0, played.silentAfterStart);
  // Between the target and the point where it starts to drop audio.
  EXPECT_GE(played.meanLevelMs, 20);
  EXPECT_LE(played.meanLevelMs, 60);
  EXPECT_LE(played.maxLevelMs, stats.preferredBufferSize + 2 * 20 + 10 + 20);
}

// A path that keeps delivering some packets after their turn: the first
// such packets are lost, then the target covers their delay and they play.
// Their duplicates, and duplicates of packets that played, move nothing.
struct LateRow {
  const char* name;
  int lateDelayMs;       // every tenth packet, 0 for none
  int duplicateAfterMs;  // a copy of every tenth packet, 0 for none
  int minTargetMs, maxTargetMs;
  int maxLost;  // of the 500 packets
};

void PrintTo(const LateRow& row, std::ostream* out) { *out << row.name; }

class JitterBufferLatePath : public ::testing::TestWithParam<LateRow> {};

TEST_P(JitterBufferLatePath, TargetFollowsWhatArrivesLate) {
  const LateRow& row = GetParam();
  const int count = 500;  // 10 s
  std::vector<Arrival> arrivals = Steady(100, count);
  std::vector<Arrival> copies;
  for (Arrival& a : arrivals) {
    if (a.seq % 10 != 5) continue;
    a.atMs += row.lateDelayMs;
    // Copies stop before the stream does: its end is where silence may start.
    if (row.duplicateAfterMs && a.seq < 100 + count - 50) copies.push_back({a.seq, a.atMs + row.duplicateAfterMs});
  }
  JitterBuffer buffer;
  const Played played = Play(buffer, Join(arrivals, copies), count * 20 + 600);
  webrtc::NetworkStatisticsEx stats{};
  buffer.GetStatistics(stats);
  EXPECT_GE(stats.preferredBufferSize, row.minTargetMs);
  EXPECT_LE(stats.preferredBufferSize, row.maxTargetMs);
  EXPECT_LE(stats.currentPacketLossRate, row.maxLost * 16384 / count);
  EXPECT_EQ(0, played.silentAfterStart);
}

INSTANTIATE_TEST_SUITE_P(Rows, JitterBufferLatePath,
                         ::testing::Values(
                             // Each arrives after its two successors.
                             LateRow{"late", 60, 0, 70, 90, 2},
                             // Their copies, 500 ms later, are no delay of the path.
                             LateRow{"late_duplicated", 60, 500, 70, 90, 2},
                             LateRow{"duplicated", 0, 300, 20, 20, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voicetest
