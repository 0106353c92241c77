#pragma once
// A channel's jitter buffer: received RTP payloads in, 10 ms frames of
// 48 kHz mono out. Packets are held in sequence order (extended across the
// wrap) and decoded when their turn comes; a missing packet is concealed for
// its duration and then counted lost. The packet next in sequence plays
// whenever it comes, so a late burst lengthens the delay instead of being
// thrown away. The target delay follows the spread of the packets'
// arrival delays; the level is brought towards it by dropping or repeating
// 5 ms at a time. Duplicates and packets whose turn has passed are
// discarded, but a late packet's delay still counts towards the target, so
// that a path which keeps delivering packets after their turn raises it.
// A new source or a jump of the timeline starts over. Packets of
// the stream without audio (telephone events, comfort noise) only take their
// sequence numbers, so their turns pass without a loss. Holding is bounded:
// a full buffer is flushed. Not thread-safe; the channel locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <webrtc/common_types.h>

#include "voice_engine/VoENetEqStats.h"

namespace norv::voice {

class AudioDecoder;
class Interpolator;

class JitterBuffer {
 public:
  static constexpr size_t kFrameSamples = 480;  // 10 ms at 48 kHz
  static constexpr size_t kMaxPackets = 250;
  static constexpr size_t kMaxPayload = 1500;
  static constexpr int kMinTargetMs = 20;
  static constexpr int kMaxTargetMs = 400;

  JitterBuffer();
  ~JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // A payload of an audio codec of the engine's list; false when it is discarded.
  bool Insert(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, const webrtc::CodecInst& codec,
              const uint8_t* payload, size_t length, int64_t arrivalUs);
  // A packet of the stream that holds no audio: its sequence number is taken.
  void InsertNoAudio(uint32_t ssrc, uint16_t sequence);
  // The next 10 ms; silence before the first packet.
  void Pull(int16_t* frame, int64_t nowUs);
  // Fills the statistics since the previous call and starts a new interval.
  void GetStatistics(webrtc::NetworkStatisticsEx& stats);
  void Reset();

  int targetDelayMs() const { return targetMs_; }
  // Audio waiting to be played: buffered packets and decoded samples.
  int levelMs() const;
  size_t packets() const { return packets_.size(); }
  // The memory held for packets and samples.
  size_t BytesHeld() const;

 private:
  struct Packet {
    uint32_t timestamp;
    int payloadType;
    int ticks;
    int rtpClock;
    int64_t arrivalUs;
    std::vector<uint8_t> payload;
  };

  // A new source starts over.
  void Source(uint32_t ssrc);
  // The packet's extended sequence (a jump starts over), or -1 when its
  // turn has passed or the number is taken; late tells a packet whose turn
  // passed without it, seen here for the first time.
  int64_t Place(uint16_t sequence, bool* late = nullptr);
  // One step towards a full frame: decode the next packet or conceal.
  void Step(int64_t nowUs);
  void Decode(const Packet& packet, int64_t nowUs);
  void Conceal();
  void Append(const int16_t* samples, size_t count);
  bool UseCodec(int payloadType);
  // A late packet only adds its delay: it neither starts the delays over
  // (a leap of more than a second) nor moves the timeline.
  void UpdateTarget(int64_t arrivalUs, uint32_t timestamp, int rtpClock, bool late = false);
  // Fills frame from pcm_, dropping or repeating 5 ms when the level is off target.
  void TakeFrame(int16_t* frame, int64_t nowUs);
  void Flush();
  void Restart();

  std::map<int64_t, Packet> packets_;  // by extended sequence
  std::set<int64_t> noAudio_;          // extended sequences of packets without audio
  std::vector<int16_t> pcm_;          // decoded, 48 kHz; frames leave from the front
  bool haveSource_ = false;
  uint32_t ssrc_ = 0;
  int64_t highestSequence_ = -1;  // extended
  bool playing_ = false;
  int64_t lastPlayed_ = -1;       // extended sequence, -1 before the first
  // Bit i: lastPlayed_ - i was played, taken without audio or came late.
  uint64_t seenBehind_ = 0;
  uint32_t playTimestamp_ = 0;    // of the next sample due
  int lastDurationTicks_ = 160;

  int payloadType_ = -1;
  int rtpClock_ = 8000;
  std::unique_ptr<AudioDecoder> decoder_;
  std::unique_ptr<Interpolator> interpolator_;

  // Relative arrival delays (ms) of the recent packets, for the target.
  std::deque<int64_t> delays_;
  std::vector<int64_t> sorted_;  // scratch for the quantile
  bool haveTimestamp_ = false;
  uint32_t lastTimestamp_ = 0;
  int64_t unwrappedTimestamp_ = 0;
  int delayClock_ = 0;
  int targetMs_ = 40;
  bool peaks_ = false;

  // Since the previous query.
  uint32_t expected_ = 0, lost_ = 0, received_ = 0, discarded_ = 0;
  uint64_t played_ = 0, expanded_ = 0, preemptive_ = 0, accelerated_ = 0;
  uint16_t longestRun_ = 0;
  std::vector<int> waits_;
};

}  // namespace norv::voice
