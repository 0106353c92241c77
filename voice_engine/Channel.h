#pragma once
// One voice channel: 10 ms device frames in, 20 ms RTP packets of its send
// codec and RFC 4733 events out through its external transport, RTCP SR/RR
// with SDES CNAME on the engine's timer, statistics of what it receives.
// Frames and timers arrive on the engine's timer thread, received packets
// on any thread, settings on the API threads. No lock is held while the
// transport is called except the send lock, which deregistration takes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <webrtc/common_types.h>

#include "voice_engine/AudioLevelMeter.h"
#include "voice_engine/JitterBuffer.h"
#include "voice_engine/ReceiveStatistics.h"

namespace webrtc {
class Transport;
class VoEConnectionObserver;
struct CallStatistics;
}  // namespace webrtc

namespace norv::voice {

class AudioEncoder;
class Decimator;
class FilePlayer;
class FileRecorder;
class VoiceClock;

class Channel {
 public:
  Channel(int id, VoiceClock& clock);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  static void SetRtpSentHook(void (*hook)(int channel));

  int id() const { return id_; }
  uint32_t ssrc() const { return ssrc_; }

  // These return 0 or an engine error code.
  int RegisterTransport(webrtc::Transport* transport);
  int DeRegisterTransport();
  int SetSendCodec(const webrtc::CodecInst& codec);
  int GetSendCodec(webrtc::CodecInst& codec);
  int GetRecCodec(webrtc::CodecInst& codec);
  int StartSend();
  void StopSend();
  bool sending() const { return sending_; }
  void SetReceiving(bool on) { receiving_ = on; }
  void SetPlaying(bool on) { playing_ = on; }
  bool playing() const { return playing_; }
  void SetRtcpStatus(bool on);
  bool rtcpStatus();
  void SetCname(const std::string& cname);
  int ReceivedRtp(const uint8_t* data, size_t length);
  int ReceivedRtcp(const uint8_t* data, size_t length);
  void GetStatistics(webrtc::CallStatistics& stats);
  void GetNetworkStatistics(webrtc::NetworkStatisticsEx& stats);
  // The next 10 ms of received audio, 48 kHz mono.
  void PullPlayout(int16_t* frame, int64_t nowUs);
  size_t ReceiveBytesHeld();
  // Call report summaries.
  void ResetReport();
  void GetRttSummary(webrtc::StatVal& delaysMs);
  void GetDeadOrAliveSummary(int& dead, int& alive);
  // Files: a null player or recorder stops; answers whether one was running.
  bool SetLocalFile(std::unique_ptr<FilePlayer> player);
  bool playingLocalFile();
  bool SetMicrophoneFile(std::unique_ptr<FilePlayer> player, bool mix);
  bool playingMicrophoneFile();
  bool SetPlayoutRecorder(std::unique_ptr<FileRecorder> recorder);
  void GetDropped(unsigned int& rtp, unsigned int& rtcp) const;
  int QueueTelephoneEvent(int code, int lengthMs, int attenuationDb);
  void SetEventPayloadType(uint8_t type);
  int SetDeadOrAliveObserver(webrtc::VoEConnectionObserver* observer);
  void SetDeadOrAliveStatus(bool enable, int sampleSeconds);

  // A muted channel sends silence in place of the microphone; a file played
  // as the microphone still goes out.
  void SetInputMute(bool mute) { inputMute_ = mute; }
  bool inputMute() const { return inputMute_; }
  // The playout's peak meter, fed by PullPlayout.
  const AudioLevelMeter& outputLevel() const { return outputLevel_; }

  // A 10 ms mono frame at 48 kHz of the recording device.
  void OnCapturedFrame(const int16_t* samples, size_t count);
  void OnTimer(int64_t nowUs);
  // The engine's steps stopped for skippedUs (the process was stopped and
  // resumed): the timestamps go on with the sampling clock, as through a
  // pause of the sending, and a talkspurt begins.
  void OnStepsSkipped(int64_t skippedUs);

 private:
  struct Event {
    uint8_t code;
    uint8_t volume;
    uint32_t duration;  // RTP units
  };
  struct Outgoing {
    uint8_t bytes[1500 + 12];
    size_t length;
  };

  // Under mutex_: the packets of one 20 ms step.
  void BuildPackets(std::vector<Outgoing>& out);
  // Under mutex_.
  void SkipTimestamps(int64_t pausedUs);
  void Send(const std::vector<Outgoing>& packets);
  size_t BuildRtcp(uint8_t* out, int64_t nowUs);
  // Counts and traces a malformed packet; the error code.
  int Drop(std::atomic<unsigned int>& counter, const char* kind, size_t length);
  uint64_t NtpNow() const;

  const int id_;
  VoiceClock& clock_;
  const uint32_t ssrc_;

  std::mutex sendMutex_;  // transport_, held while it is called
  webrtc::Transport* transport_ = nullptr;

  std::mutex observerMutex_;  // held while the observer is called
  webrtc::VoEConnectionObserver* observer_ = nullptr;

  mutable std::mutex mutex_;
  std::atomic<bool> sending_{false}, receiving_{false}, playing_{false}, inputMute_{false};
  AudioLevelMeter outputLevel_;
  webrtc::CodecInst sendCodec_;
  std::unique_ptr<AudioEncoder> encoder_;
  std::unique_ptr<Decimator> decimator_;
  int rtpClock_ = 8000;
  size_t packetSamples_ = 160;   // codec rate, per 20 ms
  uint32_t packetTicks_ = 160;   // RTP clock, per 20 ms
  std::vector<int16_t> pcm_;
  size_t pcmFill_ = 0;
  uint16_t sequence_;
  uint32_t timestamp_;
  int64_t lastSendUs_ = -1;
  bool talkspurt_ = false;  // the next packet starts one: it carries the marker
  uint32_t packetsSent_ = 0, octetsSent_ = 0;
  uint8_t eventType_ = 101;
  std::deque<Event> events_;
  bool eventActive_ = false;
  Event event_{};
  uint32_t eventStart_ = 0, eventElapsed_ = 0;

  bool rtcp_ = false;
  std::string cname_;
  int64_t nextRtcpUs_ = -1;

  bool haveSource_ = false;
  uint32_t remoteSsrc_ = 0;
  ReceiveStatistics stats_;
  JitterBuffer jitterBuffer_;
  std::unique_ptr<FilePlayer> localFile_, microphoneFile_;
  bool mixMicrophone_ = false;
  std::unique_ptr<FileRecorder> playoutRecorder_;
  int lastPayloadType_ = -1;
  uint32_t packetsReceived_ = 0, bytesReceived_ = 0;
  uint32_t remoteSrMid_ = 0;
  int64_t remoteSrArrivalUs_ = 0;
  // Our last sender reports: the middle of their NTP time, which a peer's
  // report block echoes, and when they went on the monotonic clock.
  struct SentReport {
    uint32_t mid = 0;
    int64_t sentUs = 0;
  };
  static constexpr size_t kSentReportsKept = 8;
  SentReport sentReports_[kSentReportsKept];
  size_t nextSentReport_ = 0;
  int rttMs_ = -1;
  int rttMin_ = -1, rttMax_ = -1, rttCount_ = 0;
  int64_t rttSum_ = 0;
  int deadCount_ = 0, aliveCount_ = 0;
  std::atomic<unsigned int> droppedRtp_{0}, droppedRtcp_{0};

  bool deadOrAlive_ = false;
  int64_t deadOrAlivePeriodUs_ = 0, nextDeadOrAliveUs_ = 0;
  bool rtpInPeriod_ = false;
};

}  // namespace norv::voice
