/*
 * Turns packets that arrive unevenly into a 10 ms frame per Pull. Insert gives a packet its place
 * on an extended sequence line, and its arrival feeds the target delay. Pull waits until that much
 * is held, then TakeFrame calls Step until pcm_ has enough samples; Step decodes the next packet
 * or conceals a gap. The level against the target decides whether a frame is shortened, stretched
 * or taken plain. lastPlayed_ and playTimestamp_ link the two sides, telling what is late and what
 * is missing. Nothing here locks, so the owner must serialise the calls.
 */
#include "voice_engine/JitterBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "voice_engine/AudioDecoder.h"
#include "voice_engine/CodecList.h"
#include "voice_engine/Decimator.h"

namespace norv::voice {
namespace {

constexpr size_t kShiftSamples = 240;  // 5 ms dropped or repeated at a time
constexpr size_t kFadeSamples = 48;    // 1 ms crossfade around a shift
constexpr size_t kDelayWindow = 100;   // packets the target looks back on
constexpr size_t kMaxWaits = 1000;
constexpr int64_t kSequenceJump = 1000;
constexpr int64_t kSeenWindow = 64;  // bits of JitterBuffer::seenBehind_

// A share in fixed point, 16384 being the whole: 1 lost of 50 gives 16384 / 50 = 327.
uint16_t Q14(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<uint16_t>(std::min<uint64_t>(16384, (part << 14) / whole));
}

// For 48 samples the weight of the new side climbs from 1/49 to 48/49. The weights add up to one,
// so the result stays within 16 bits.
void Crossfade(const int16_t* from, const int16_t* to, int16_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t w = static_cast<int32_t>(i + 1);
    const int32_t n = static_cast<int32_t>(count + 1);
    out[i] = static_cast<int16_t>((from[i] * (n - w) + to[i] * w) / n);
  }
}

}  // namespace

JitterBuffer::JitterBuffer() = default;
JitterBuffer::~JitterBuffer() = default;

// Sequence and delay history survive, so numbers already played are still refused. Clearing
// playing_ makes Pull wait for the target again.
void JitterBuffer::Flush() {
  discarded_ += static_cast<uint32_t>(packets_.size());
  packets_.clear();
  pcm_.clear();
  playing_ = false;
}

// For a new timeline of the same sender: the decoder and its interpolator stay, unlike in Reset.
void JitterBuffer::Restart() {
  Flush();
  noAudio_.clear();
  lastPlayed_ = -1;
  seenBehind_ = 0;
  highestSequence_ = -1;
  delays_.clear();
  haveTimestamp_ = false;
}

void JitterBuffer::Reset() {
  Restart();
  haveSource_ = false;
  payloadType_ = -1;
  decoder_.reset();
  interpolator_.reset();
}

void JitterBuffer::Source(uint32_t ssrc) {
  if (haveSource_ && ssrc == ssrc_) return;
  Reset();
  haveSource_ = true;
  ssrc_ = ssrc;
}

// Answers the sequence number extended beyond 16 bits, or -1 when the packet is refused. The
// signed 16-bit difference carries it over a wrap: after 131071 (sequence 65535), sequence 0
// differs by 1 and becomes 131072. The first number is placed one cycle up, at 65536 plus the
// sequence, so that older packets stay positive and clear of the -1 that means none.
int64_t JitterBuffer::Place(uint16_t sequence, bool* late) {
  int64_t extended = int64_t(1) << 16 | sequence;
  if (highestSequence_ >= 0) {
    extended = highestSequence_ + static_cast<int16_t>(sequence - static_cast<uint16_t>(highestSequence_));
    if (extended > highestSequence_ + kSequenceJump || extended < highestSequence_ - kSequenceJump) {
      // The sender started over: what is held belongs to the old timeline.
      Restart();
      extended = int64_t(1) << 16 | sequence;
    }
  }
  if (lastPlayed_ >= 0 && extended <= lastPlayed_) {
    // Once only: a duplicate of a played or late packet tells nothing new.
    const int64_t behind = lastPlayed_ - extended;
    // Bit n of seenBehind_ stands for lastPlayed_ - n. A number already marked, or 64 or more
    // behind, is refused without being reported late.
    if (late && behind < kSeenWindow && !(seenBehind_ >> behind & 1)) {
      seenBehind_ |= uint64_t(1) << behind;
      *late = true;
    }
    return -1;
  }
  if (packets_.count(extended) || noAudio_.count(extended)) return -1;
  if (highestSequence_ >= 0 && extended > highestSequence_ + 1) {
    const int64_t gap = extended - highestSequence_ - 1;
    longestRun_ = static_cast<uint16_t>(std::max<int64_t>(longestRun_, gap));
  }
  highestSequence_ = std::max(highestSequence_, extended);
  return extended;
}

bool JitterBuffer::Insert(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, const webrtc::CodecInst& codec,
                          const uint8_t* payload, size_t length, int64_t arrivalUs) {
  Source(ssrc);
  ++received_;
  const int ticks = AudioDecoder::PayloadTicks(codec, payload, length);
  bool late = false;
  // A payload without a positive duration does not reach Place, so it takes no sequence number.
  const int64_t extended = ticks > 0 ? Place(sequence, &late) : -1;
  const int clock = CodecList::RtpClock(codec);
  if (extended < 0) {
    // Too late to play, but the path's delay: next time it is waited for.
    if (late) UpdateTarget(arrivalUs, timestamp, clock, true);
    ++discarded_;
    return false;
  }
  // A full buffer is emptied rather than trimmed, and playout fills up again from this packet.
  if (packets_.size() >= kMaxPackets) Flush();
  UpdateTarget(arrivalUs, timestamp, clock);
  packets_.emplace(extended, Packet{timestamp, codec.pltype, ticks, clock, arrivalUs,
                                    std::vector<uint8_t>(payload, payload + length)});
  return true;
}

// Remembers a number that carries no audio, so that Step does not count it as lost.
void JitterBuffer::InsertNoAudio(uint32_t ssrc, uint16_t sequence) {
  Source(ssrc);
  const int64_t extended = Place(sequence);
  if (extended < 0) return;
  if (noAudio_.size() >= kMaxPackets) noAudio_.erase(noAudio_.begin());
  noAudio_.insert(extended);
}

// Arrival minus send time contains an unknown offset between the two clocks, which drops out
// because only differences of delays are used. The target is the spread up to a high quantile plus
// one packet: a least delay of 0 and a quantile of 30 ms with 20 ms packets give 50 ms before the
// clamp. A late packet adds its delay but leaves the timestamp reference alone.
void JitterBuffer::UpdateTarget(int64_t arrivalUs, uint32_t timestamp, int rtpClock, bool late) {
  const bool sameTimeline = haveTimestamp_ && rtpClock == delayClock_;
  if (late && !sameTimeline) return;
  const int64_t unwrapped =
      sameTimeline ? unwrappedTimestamp_ + static_cast<int32_t>(timestamp - lastTimestamp_) : int64_t(timestamp);
  const int64_t delayMs = arrivalUs / 1000 - unwrapped * 1000 / rtpClock;
  // A jump of the sender's timestamps says nothing about the network.
  const bool leap = !delays_.empty() && std::abs(delayMs - delays_.back()) > 1000;
  if (late && leap) return;
  if (!late) {
    if (!sameTimeline || leap) delays_.clear();
    haveTimestamp_ = true;
    delayClock_ = rtpClock;
    unwrappedTimestamp_ = unwrapped;
    lastTimestamp_ = timestamp;
  }
  delays_.push_back(delayMs);
  if (delays_.size() > kDelayWindow) delays_.pop_front();
  std::vector<int64_t>& sorted = sorted_;
  sorted.assign(delays_.begin(), delays_.end());
  const size_t high = sorted.size() * 95 / 100;
  // With 100 delays high is 95, so the four largest do not raise the target. nth_element leaves
  // nothing larger before that place and nothing smaller after it, so each extreme is searched for
  // in one part only.
  std::nth_element(sorted.begin(), sorted.begin() + high, sorted.end());
  const int64_t quantile = sorted[high];
  const int64_t least = *std::min_element(sorted.begin(), sorted.begin() + high + 1);
  const int64_t most = *std::max_element(sorted.begin() + high, sorted.end());
  const int packetMs = lastDurationTicks_ * 1000 / rtpClock;
  const int64_t spread = quantile - least;
  targetMs_ = static_cast<int>(std::clamp<int64_t>(spread + std::max(packetMs, 10), kMinTargetMs, kMaxTargetMs));
  peaks_ = most - least > 2 * spread + 40;
}

// Summed in microseconds and cut to milliseconds once. Each packet counts by its own clock, as the
// queue may mix codecs.
int JitterBuffer::levelMs() const {
  int64_t us = static_cast<int64_t>(pcm_.size()) * 1000 / 48;
  for (const auto& entry : packets_) us += int64_t(entry.second.ticks) * 1'000'000 / entry.second.rtpClock;
  return static_cast<int>(us / 1000);
}

size_t JitterBuffer::BytesHeld() const {
  size_t bytes = sizeof *this + pcm_.size() * sizeof(int16_t) + delays_.size() * sizeof(int64_t) +
                 waits_.capacity() * sizeof(int) + noAudio_.size() * (sizeof(int64_t) + 4 * sizeof(void*));
  // A map node holds the key, the value and three pointers and a colour.
  for (const auto& entry : packets_)
    bytes += sizeof entry + 4 * sizeof(void*) + entry.second.payload.capacity();
  return bytes;
}

// After a failure payloadType_ is -1 and decoder_ null, so the next packet tries again. The
// interpolator goes with the old decoder, whose rate and history it holds.
bool JitterBuffer::UseCodec(int payloadType) {
  if (decoder_ && payloadType == payloadType_) return true;
  const webrtc::CodecInst* codec = CodecList::ByPayloadType(payloadType);
  decoder_ = codec ? AudioDecoder::Make(*codec) : nullptr;
  interpolator_.reset();
  payloadType_ = decoder_ ? payloadType : -1;
  if (!decoder_) return false;
  rtpClock_ = CodecList::RtpClock(*codec);
  const int factor = 48000 / decoder_->sampleRate();
  if (factor > 1) interpolator_ = std::make_unique<Interpolator>(factor);
  return true;
}

void JitterBuffer::Append(const int16_t* samples, size_t count) {
  if (!interpolator_) {
    pcm_.insert(pcm_.end(), samples, samples + count);
    return;
  }
  int16_t up[AudioDecoder::kMaxSamples * 6];
  const size_t factor = static_cast<size_t>(interpolator_->factor());
  count = std::min(count, sizeof up / sizeof up[0] / factor);
  interpolator_->Process(samples, count, up);
  pcm_.insert(pcm_.end(), up, up + count * factor);
}

// Adds 10 ms: at 8 kHz, 80 samples that the interpolator makes 480.
void JitterBuffer::Conceal() {
  expanded_ += kFrameSamples;
  if (!decoder_) {
    pcm_.insert(pcm_.end(), kFrameSamples, 0);
    return;
  }
  int16_t samples[AudioDecoder::kMaxSamples];
  const size_t count = static_cast<size_t>(decoder_->sampleRate() / 100);
  decoder_->Conceal(samples, count);
  Append(samples, count);
}

void JitterBuffer::Decode(const Packet& packet, int64_t nowUs) {
  if (waits_.size() < kMaxWaits) waits_.push_back(static_cast<int>((nowUs - packet.arrivalUs) / 1000));
  int16_t samples[AudioDecoder::kMaxSamples];
  const int count = UseCodec(packet.payloadType)
                        ? decoder_->Decode(packet.payload.data(), packet.payload.size(), samples)
                        : -1;
  if (count <= 0) {
    Conceal();
    return;
  }
  Append(samples, static_cast<size_t>(count));
}

// Each call adds samples to pcm_, by decoding one packet or concealing 10 ms, which is what ends
// the loop in TakeFrame.
void JitterBuffer::Step(int64_t nowUs) {
  if (packets_.empty()) {
    // Nothing to play: make audio up. The packet due still plays when it
    // comes, whatever its timestamp; a later one waits only for the rest of the gap.
    Conceal();
    playTimestamp_ += static_cast<uint32_t>(rtpClock_ / 100);
    return;
  }
  auto next = packets_.begin();
  const Packet& packet = next->second;
  const int32_t ahead = static_cast<int32_t>(packet.timestamp - playTimestamp_);
  // Numbers taken by packets without audio are no gap.
  const auto noAudioEnd = noAudio_.lower_bound(next->first);
  // With 10 played, 14 next and 12 known to hold no audio, 14 - 10 - 1 - 1 = 2 are missing.
  const int64_t skipped =
      next->first - lastPlayed_ - 1 - std::distance(noAudio_.upper_bound(lastPlayed_), noAudioEnd);
  const bool inTurn = skipped == 0;
  // A gap of 160 ticks at 8 kHz is concealed in two steps of 80, after which ahead is 0 and the
  // packet plays. A gap above one second is not filled.
  if (!inTurn && ahead > 0 && ahead <= packet.rtpClock) {
    // A packet is missing: conceal its time, then count it lost.
    Conceal();
    playTimestamp_ += static_cast<uint32_t>(packet.rtpClock / 100);
    return;
  }
  lost_ += static_cast<uint32_t>(skipped);
  expected_ += static_cast<uint32_t>(skipped + 1);
  const int64_t advance = next->first - lastPlayed_;
  // The bits move up with lastPlayed_. A shift by 64 or more would be undefined, so the window is
  // emptied instead.
  seenBehind_ = advance >= kSeenWindow ? 0 : seenBehind_ << advance;
  for (auto taken = noAudio_.upper_bound(lastPlayed_); taken != noAudioEnd; ++taken) {
    if (next->first - *taken < kSeenWindow) seenBehind_ |= uint64_t(1) << (next->first - *taken);
  }
  seenBehind_ |= 1;
  noAudio_.erase(noAudio_.begin(), noAudioEnd);
  lastPlayed_ = next->first;
  lastDurationTicks_ = packet.ticks;
  playTimestamp_ = packet.timestamp + static_cast<uint32_t>(packet.ticks);
  // The erase comes last because packet refers into the map's node.
  Decode(packet, nowUs);
  packets_.erase(next);
}

void JitterBuffer::Pull(int16_t* frame, int64_t nowUs) {
  if (!playing_) {
    // Either is enough: the oldest packet has waited the target out, or a burst already holds that
    // much.
    const bool ready = !packets_.empty() && (nowUs - packets_.begin()->second.arrivalUs >= int64_t(targetMs_) * 1000 ||
                                             levelMs() >= targetMs_);
    if (!ready) {
      std::fill(frame, frame + kFrameSamples, 0);
      return;
    }
    playing_ = true;
    // One before the first packet, so that it is in turn and nothing ahead of it counts as lost.
    lastPlayed_ = packets_.begin()->first - 1;
    seenBehind_ = 0;
    playTimestamp_ = packets_.begin()->second.timestamp;
  }
  TakeFrame(frame, nowUs);
  played_ += kFrameSamples;
}

// With a target of 50 ms and 20 ms packets, a level above 100 ms shortens the frame and one below
// 40 ms stretches it; between them it is taken plain.
void JitterBuffer::TakeFrame(int16_t* frame, int64_t nowUs) {
  const int level = levelMs();
  const int packetMs = std::max(10, lastDurationTicks_ * 1000 / std::max(1, rtpClock_));
  const bool accelerate = level > targetMs_ + 2 * packetMs + 10;
  // Repeating needs 6 ms of real audio.
  const bool stretch = !accelerate && level >= 6 && level < targetMs_ - packetMs / 2;
  const size_t need = accelerate ? kFrameSamples + kShiftSamples : stretch ? kShiftSamples + kFadeSamples : kFrameSamples;
  while (pcm_.size() < need) Step(nowUs);
  if (accelerate) {
    // Five milliseconds left out, the seam faded across.
    std::copy(pcm_.begin(), pcm_.begin() + (kFrameSamples - kFadeSamples), frame);
    // The first piece continues what was just copied, the second lies 5 ms later: 720 samples are
    // used up for 480 played.
    int16_t from[kFadeSamples], to[kFadeSamples];
    std::copy(pcm_.begin() + (kFrameSamples - kFadeSamples), pcm_.begin() + kFrameSamples, from);
    std::copy(pcm_.begin() + (kFrameSamples - kFadeSamples + kShiftSamples), pcm_.begin() + need, to);
    Crossfade(from, to, frame + kFrameSamples - kFadeSamples, kFadeSamples);
    pcm_.erase(pcm_.begin(), pcm_.begin() + need);
    accelerated_ += kShiftSamples;
  } else if (stretch) {
    // Five milliseconds played twice, the seam faded across.
    std::copy(pcm_.begin(), pcm_.begin() + kShiftSamples, frame);
    int16_t from[kFadeSamples], to[kFadeSamples];
    std::copy(pcm_.begin() + kShiftSamples, pcm_.begin() + need, from);
    std::copy(pcm_.begin(), pcm_.begin() + kFadeSamples, to);
    Crossfade(from, to, frame + kShiftSamples, kFadeSamples);
    std::copy(pcm_.begin() + kFadeSamples, pcm_.begin() + kShiftSamples, frame + kShiftSamples + kFadeSamples);
    // Only 240 samples go although 480 were written, so the next frame carries on where the repeat
    // ended.
    pcm_.erase(pcm_.begin(), pcm_.begin() + kShiftSamples);
    preemptive_ += kShiftSamples;
  } else {
    std::copy(pcm_.begin(), pcm_.begin() + kFrameSamples, frame);
    pcm_.erase(pcm_.begin(), pcm_.begin() + kFrameSamples);
  }
}

// The counts cover the time since the last call, as reading clears them; the target and the peak
// flag stay.
void JitterBuffer::GetStatistics(webrtc::NetworkStatisticsEx& stats) {
  stats = webrtc::NetworkStatisticsEx();
  stats.currentBufferSize = static_cast<uint16_t>(std::min(levelMs(), 0xffff));
  stats.preferredBufferSize = static_cast<uint16_t>(targetMs_);
  stats.jitterPeaksFound = peaks_;
  stats.currentPacketLossRate = Q14(lost_, expected_);
  stats.currentDiscardRate = Q14(discarded_, received_);
  stats.currentExpandRate = Q14(expanded_, played_);
  stats.currentSpeechExpandRate = stats.currentExpandRate;
  stats.currentPreemptiveRate = Q14(preemptive_, played_);
  stats.currentAccelerateRate = Q14(accelerated_, played_);
  stats.clockDriftPPM = 0;
  if (waits_.empty()) {
    stats.meanWaitingTimeMs = stats.medianWaitingTimeMs = stats.minWaitingTimeMs = stats.maxWaitingTimeMs = -1;
  } else {
    std::sort(waits_.begin(), waits_.end());
    int64_t sum = 0;
    for (int wait : waits_) sum += wait;
    stats.meanWaitingTimeMs = static_cast<int>(sum / static_cast<int64_t>(waits_.size()));
    stats.medianWaitingTimeMs = waits_[waits_.size() / 2];
    stats.minWaitingTimeMs = waits_.front();
    stats.maxWaitingTimeMs = waits_.back();
  }
  stats.addedSamples = static_cast<size_t>(expanded_);
  stats.consecutiveLossCount = longestRun_;
  expected_ = lost_ = received_ = discarded_ = 0;
  played_ = expanded_ = preemptive_ = accelerated_ = 0;
  longestRun_ = 0;
  waits_.clear();
}

}  // namespace norv::voice
