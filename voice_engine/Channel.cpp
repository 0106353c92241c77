/*
 * Runs one voice channel in both directions. Captured 10 ms frames are gathered into 20 ms
 * packets, encoded or replaced by telephone events, and handed to the transport; received RTP
 * feeds the statistics and the jitter buffer, from which PullPlayout draws. OnTimer sends the
 * periodic RTCP reports and takes the dead-or-alive samples. Channel state is under mutex_, the
 * transport under sendMutex_ and the observer under observerMutex_. Packets and reports are built
 * under mutex_ but sent after it is released, so a transport that is slow or calls back into the
 * receive methods does not block on it.
 */
#include "voice_engine/Channel.h"

#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "voice_engine/AudioEncoder.h"
#include "voice_engine/AudioFile.h"
#include "voice_engine/ByteOrder.h"
#include "voice_engine/CodecList.h"
#include "voice_engine/Decimator.h"
#include "voice_engine/RtcpPacket.h"
#include "voice_engine/RtpPacket.h"
#include "voice_engine/Transport.h"
#include "voice_engine/VoEErrors.h"
#include "voice_engine/VoENetwork.h"
#include "voice_engine/VoERTP_RTCP.h"
#include "voice_engine/VoiceClock.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voice_engine/VoiceTrace.h"

namespace norv::voice {
namespace {

std::atomic<void (*)(int)> rtpSentHook{nullptr};
std::atomic<CapturedFrameHook> capturedFrameHook{nullptr};

// A failed or short read gives a fixed value instead of an error, so constructing a channel goes
// on regardless.
uint32_t Random32() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) value = 0x5eed1234;
  return value;
}

constexpr int64_t kFirstRtcpUs = 1'000'000;
constexpr int64_t kRtcpIntervalUs = 5'000'000;
constexpr int64_t kNtpEpochOffset = 2'208'988'800;  // 1900 to 1970, seconds

}  // namespace

Channel::Channel(int id, VoiceClock& clock)
    : id_(id), clock_(clock), ssrc_(Random32()), sequence_(static_cast<uint16_t>(Random32())),
      timestamp_(Random32()) {
  sendCodec_ = *CodecList::At(0);
  // Beyond storing the codec, this creates the encoder and sizes the packet buffer, without which
  // BuildPackets would have nothing to encode with.
  SetSendCodec(sendCodec_);
}

Channel::~Channel() = default;

void Channel::SetRtpSentHook(void (*hook)(int)) { rtpSentHook = hook; }

void SetCapturedFrameHookForTesting(CapturedFrameHook hook) { capturedFrameHook = hook; }

int Channel::RegisterTransport(webrtc::Transport* transport) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  if (transport_) return webrtc::kVoEAlreadyRegistered;
  transport_ = transport;
  return 0;
}

// Send and OnTimer call the transport under this same mutex, so once this returns no call into the
// old transport is running. For that reason a transport must not deregister itself from inside a
// send.
int Channel::DeRegisterTransport() {
  std::lock_guard<std::mutex> lock(sendMutex_);
  if (!transport_) return webrtc::kVoETransportMissing;
  transport_ = nullptr;
  return 0;
}

// The codec must match the list in payload type, name (in any case) and sampling rate; of the
// caller's other values only a positive rate is taken over. The encoder is made before the lock,
// so a refusal leaves the present codec working.
int Channel::SetSendCodec(const webrtc::CodecInst& codec) {
  const webrtc::CodecInst* known = CodecList::ByPayloadType(codec.pltype);
  if (!known || !CodecList::IsAudio(*known) || strcasecmp(known->plname, codec.plname) != 0 ||
      known->plfreq != codec.plfreq)
    return webrtc::kVoECodecNotSupported;
  webrtc::CodecInst chosen = *known;
  if (codec.rate > 0) chosen.rate = codec.rate;
  auto encoder = AudioEncoder::Make(chosen);
  if (!encoder) return webrtc::kVoECodecNotSupported;
  std::lock_guard<std::mutex> lock(mutex_);
  sendCodec_ = chosen;
  encoder_ = std::move(encoder);
  // Capture arrives at 48 kHz. For a 16000 Hz codec the factor is 3 and a 20 ms packet holds 320
  // samples; at 48000 Hz no decimator is needed.
  const int factor = 48000 / chosen.plfreq;
  decimator_ = factor > 1 ? std::make_unique<Decimator>(factor) : nullptr;
  rtpClock_ = CodecList::RtpClock(chosen);
  packetSamples_ = static_cast<size_t>(chosen.plfreq / 50);
  // Timestamps count in the RTP clock, which CodecList gives separately from the sampling rate, so
  // ticks and samples per packet are kept apart.
  packetTicks_ = static_cast<uint32_t>(rtpClock_ / 50);
  pcm_.assign(packetSamples_, 0);
  // A half-gathered packet is dropped, since its samples have the old codec's rate.
  pcmFill_ = 0;
  return 0;
}

int Channel::GetSendCodec(webrtc::CodecInst& codec) {
  std::lock_guard<std::mutex> lock(mutex_);
  codec = sendCodec_;
  return 0;
}

int Channel::GetRecCodec(webrtc::CodecInst& codec) {
  std::lock_guard<std::mutex> lock(mutex_);
  // ReceivedRtp records the type of audio packets only, so an event or comfort noise does not
  // change the answer.
  const webrtc::CodecInst* known = CodecList::ByPayloadType(lastPayloadType_);
  if (!known) return webrtc::kVoECodecNotSupported;
  codec = *known;
  return 0;
}

void Channel::SkipTimestamps(int64_t pausedUs) {
  // The timestamps go on with the sampling clock through the pause, in
  // whole packets: a far end that times its playout by them would take
  // the resumed voice for late by the whole pause.
  const int64_t pausedTicks = pausedUs * rtpClock_ / 1'000'000;
  // Rounds to the nearest packet. With a clock of 8000 and 160 ticks a packet, a pause of 1.005 s
  // is 8040 ticks, which makes 50 packets or 8000 ticks. A negative pause adds nothing. The caller
  // holds mutex_.
  const int64_t packets = (pausedTicks + packetTicks_ / 2) / packetTicks_;
  timestamp_ += static_cast<uint32_t>(std::max<int64_t>(packets, 0) * packetTicks_);
  // Sets the marker bit on the next audio packet, which shows the far end where the voice resumes.
  talkspurt_ = true;
}

int Channel::StartSend() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sending_) {
    pcmFill_ = 0;
    // A negative lastSendUs_ means that no packet has been built yet, so there is no pause to
    // account for.
    if (lastSendUs_ >= 0) SkipTimestamps(clock_.NowUs() - lastSendUs_);
    sending_ = true;
    // A schedule already running is kept, so stopping and starting again does not put off the next
    // report.
    if (rtcp_ && nextRtcpUs_ < 0) nextRtcpUs_ = clock_.NowUs() + kFirstRtcpUs;
  }
  return 0;
}

void Channel::StopSend() {
  std::lock_guard<std::mutex> lock(mutex_);
  sending_ = false;
  events_.clear();
  eventActive_ = false;
}

void Channel::SetRtcpStatus(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  rtcp_ = on;
  // -1 stands for no report scheduled; StartSend and OnTimer both test for it.
  nextRtcpUs_ = on ? clock_.NowUs() + kFirstRtcpUs : -1;
}

bool Channel::rtcpStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtcp_;
}

void Channel::SetCname(const std::string& cname) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An SDES item gives its length in one byte, hence at most 255.
  cname_ = cname.substr(0, 255);
}

int Channel::Drop(std::atomic<unsigned int>& counter, const char* kind, size_t length) {
  ++counter;
  NORV_VOICE_TRACE(webrtc::kTraceWarning, "channel",
                   std::string("dropped an ") + kind + " packet of " + std::to_string(length) + " bytes on channel " +
                       std::to_string(id_));
  return webrtc::kVoEBadPacket;
}

int Channel::ReceivedRtp(const uint8_t* data, size_t length) {
  RtpHeader header;
  const webrtc::CodecInst* codec = nullptr;
  if (!RtpPacket::Parse(data, length, header) || !(codec = CodecList::ByPayloadType(header.payloadType))) {
    return Drop(droppedRtp_, "RTP", length);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A new source starts its own statistics. The old sender report is forgotten too, or our next
  // report block would quote to the new source a report it never sent.
  if (!haveSource_ || header.ssrc != remoteSsrc_) {
    haveSource_ = true;
    remoteSsrc_ = header.ssrc;
    stats_.Reset();
    remoteSrMid_ = 0;
  }
  const int rate = CodecList::RtpClock(*codec);
  const int64_t nowUs = clock_.NowUs();
  // Arrival time in the codec's RTP clock, so that it can be set against the packet's timestamp.
  // It wraps at 32 bits as timestamps do.
  const uint32_t arrival = static_cast<uint32_t>(nowUs * rate / 1'000'000);
  // The packets of one event all repeat its start timestamp, so their arrival times say nothing
  // about jitter.
  const bool timed = codec->pltype != CodecList::kTelephoneEventType;
  stats_.OnPacket(header.sequence, header.timestamp, arrival, timed);
  if (CodecList::IsAudio(*codec)) {
    lastPayloadType_ = header.payloadType;
    if (receiving_)
      jitterBuffer_.Insert(header.ssrc, header.sequence, header.timestamp, *codec, data + header.headerLength,
                           header.payloadLength, nowUs);
  } else if (receiving_) {
    // An event or comfort noise takes a number of the audio's sequence.
    jitterBuffer_.InsertNoAudio(header.ssrc, header.sequence);
  }
  ++packetsReceived_;
  bytesReceived_ += static_cast<uint32_t>(header.payloadLength);
  rtpInPeriod_ = true;
  return 0;
}

uint64_t Channel::NtpNow() const {
  const int64_t wall = clock_.WallUs();
  const uint64_t seconds = static_cast<uint64_t>(wall / 1'000'000 + kNtpEpochOffset);
  // Microseconds become units of 1/2^32 s: 500000 gives 0x80000000. The shifted value needs 52
  // bits, so it does not overflow.
  const uint64_t fraction = (static_cast<uint64_t>(wall % 1'000'000) << 32) / 1'000'000;
  return seconds << 32 | fraction;
}

int Channel::ReceivedRtcp(const uint8_t* data, size_t length) {
  RtcpReport report;
  if (!RtcpPacket::Parse(data, length, ssrc_, report)) {
    return Drop(droppedRtcp_, "RTCP", length);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = NtpNow();
  if (report.hasSenderInfo) {
    // The middle 32 bits of the NTP time, seconds and fraction in 16 bits each. BuildRtcp returns
    // them as lastSr, by which the far end recognises its report.
    remoteSrMid_ = static_cast<uint32_t>(report.senderInfo.ntp >> 16);
    remoteSrArrivalUs_ = clock_.NowUs();
  }
  // A zero lastSr means that the far end has not had a sender report from us, so there is nothing
  // to time.
  if (report.hasBlock && report.block.lastSr != 0) {
    // Timed from our report's departure on the monotonic clock: the wall
    // clock stepped in between would add the step to the round trip. A
    // report we no longer hold is timed by its NTP field.
    const SentReport* sent = nullptr;
    for (const SentReport& kept : sentReports_) {
      if (kept.mid == report.block.lastSr) sent = &kept;
    }
    int64_t rttUs = 0;
    if (sent != nullptr) {
      // The far end's holding time is in units of 1/65536 s. A block arriving 1080 ms after our
      // report with a delay of 65536 leaves 80 ms.
      rttUs = clock_.NowUs() - sent->sentUs - int64_t(report.block.delaySinceLastSr) * 1'000'000 / 65536;
    } else {
      const uint32_t arrivalMid = static_cast<uint32_t>(now >> 16);
      const int64_t rtt = int64_t(arrivalMid - report.block.lastSr) - int64_t(report.block.delaySinceLastSr);
      // The subtraction may wrap, since the middle bits repeat after 65536 s; read as a signed
      // 32-bit value it is right again. A difference of 81920 less a delay of 65536 is 16384, or
      // 250 ms.
      rttUs = int64_t(int32_t(static_cast<uint32_t>(rtt))) * 1'000'000 / 65536;
    }
    rttMs_ = rttUs < 0 ? 0 : static_cast<int>(rttUs / 1000);
    // After a reset the minimum is -1, which would win every comparison, so the first sample
    // replaces it. The maximum needs no such care.
    rttMin_ = rttCount_ ? std::min(rttMin_, rttMs_) : rttMs_;
    rttMax_ = std::max(rttMax_, rttMs_);
    rttSum_ += rttMs_;
    ++rttCount_;
  }
  return 0;
}

void Channel::GetStatistics(webrtc::CallStatistics& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out = webrtc::CallStatistics();
  out.fractionLost = stats_.FractionLost();
  // Duplicates can bring the loss count below zero, which would turn huge in an unsigned field.
  out.cumulativeLost = static_cast<unsigned int>(std::max(0, stats_.CumulativeLost()));
  out.extendedMax = stats_.valid() ? stats_.ExtendedMax() : 0;
  out.jitterSamples = stats_.Jitter();
  out.rttMs = rttMs_;
  out.bytesSent = static_cast<int>(octetsSent_);
  out.packetsSent = static_cast<int>(packetsSent_);
  out.bytesReceived = static_cast<int>(bytesReceived_);
  out.packetsReceived = static_cast<int>(packetsReceived_);
}

void Channel::GetNetworkStatistics(webrtc::NetworkStatisticsEx& stats) {
  std::lock_guard<std::mutex> lock(mutex_);
  jitterBuffer_.GetStatistics(stats);
}

void Channel::PullPlayout(int16_t* frame, int64_t nowUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  jitterBuffer_.Pull(frame, nowUs);
  if (localFile_) {
    int16_t file[JitterBuffer::kFrameSamples];
    if (!localFile_->Read(file)) localFile_.reset();
    for (size_t i = 0; i < JitterBuffer::kFrameSamples; ++i)
      frame[i] = static_cast<int16_t>(std::clamp(frame[i] + file[i], -32768, 32767));
  }
  // Recorder and level meter come last, so both get the file mixed in with the far end's voice.
  if (playoutRecorder_) playoutRecorder_->Write(frame);
  outputLevel_.Update(frame, JitterBuffer::kFrameSamples);
}

bool Channel::SetLocalFile(std::unique_ptr<FilePlayer> player) {
  // Declared before the lock and so destroyed after it: the old player is torn down with mutex_
  // already free. SetMicrophoneFile relies on the same order.
  std::unique_ptr<FilePlayer> old;
  std::lock_guard<std::mutex> lock(mutex_);
  old = std::move(localFile_);
  localFile_ = std::move(player);
  return old != nullptr;
}

bool Channel::playingLocalFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  return localFile_ != nullptr;
}

bool Channel::SetMicrophoneFile(std::unique_ptr<FilePlayer> player, bool mix) {
  std::unique_ptr<FilePlayer> old;
  std::lock_guard<std::mutex> lock(mutex_);
  old = std::move(microphoneFile_);
  microphoneFile_ = std::move(player);
  mixMicrophone_ = mix;
  return old != nullptr;
}

bool Channel::playingMicrophoneFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  return microphoneFile_ != nullptr;
}

bool Channel::SetPlayoutRecorder(std::unique_ptr<FileRecorder> recorder) {
  std::unique_ptr<FileRecorder> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(playoutRecorder_);
    playoutRecorder_ = std::move(recorder);
  }
  // Closed outside the lock, so that finishing the file does not hold up audio. PullPlayout can no
  // longer reach this recorder by then.
  if (old) old->Close();
  return old != nullptr;
}

size_t Channel::ReceiveBytesHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jitterBuffer_.BytesHeld();
}

void Channel::ResetReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  rttMin_ = rttMax_ = -1;
  rttCount_ = 0;
  rttSum_ = 0;
  deadCount_ = aliveCount_ = 0;
}

void Channel::GetRttSummary(webrtc::StatVal& delaysMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  delaysMs.min = rttMin_;
  delaysMs.max = rttMax_;
  // -1 tells the caller that no round trip has been measured since the last reset.
  delaysMs.average = rttCount_ ? static_cast<int>(rttSum_ / rttCount_) : -1;
}

void Channel::GetDeadOrAliveSummary(int& dead, int& alive) {
  std::lock_guard<std::mutex> lock(mutex_);
  dead = deadCount_;
  alive = aliveCount_;
}

void Channel::GetDropped(unsigned int& rtp, unsigned int& rtcp) const {
  rtp = droppedRtp_;
  rtcp = droppedRtcp_;
}

int Channel::QueueTelephoneEvent(int code, int lengthMs, int attenuationDb) {
  if (code < 0 || code > 16 || lengthMs < 100 || lengthMs > 2000 || attenuationDb < 0 || attenuationDb > 36)
    return webrtc::kVoEInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sending_) return webrtc::kVoENotSending;
  // In RTP ticks: 100 ms at a clock of 8000 is 800. At 48000 the longest length allowed above,
  // 2000 ms, would be 96000 and is refused below.
  const uint32_t duration = static_cast<uint32_t>(int64_t(lengthMs) * rtpClock_ / 1000);
  // The duration field holds 16 bits.
  if (duration > 0xffff) return webrtc::kVoEInvalidArgument;
  events_.push_back({static_cast<uint8_t>(code), static_cast<uint8_t>(attenuationDb), duration});
  return 0;
}

void Channel::SetEventPayloadType(uint8_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  eventType_ = type;
}

int Channel::SetDeadOrAliveObserver(webrtc::VoEConnectionObserver* observer) {
  // OnTimer calls the observer under this mutex, so after a null is set no callback is still
  // running. The observer must not call this method from its callback, as the mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(observerMutex_);
  if (observer && observer_) return webrtc::kVoEAlreadyRegistered;
  observer_ = observer;
  return 0;
}

void Channel::SetDeadOrAliveStatus(bool enable, int sampleSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  deadOrAlive_ = enable;
  deadOrAlivePeriodUs_ = int64_t(sampleSeconds) * 1'000'000;
  nextDeadOrAliveUs_ = clock_.NowUs() + deadOrAlivePeriodUs_;
  rtpInPeriod_ = false;
}

// Makes the packets for one 20 ms step, under mutex_. While an event lasts it takes the place of
// the audio, and queued events follow one another from step to step.
void Channel::BuildPackets(std::vector<Outgoing>& out) {
  if (!eventActive_ && !events_.empty()) {
    event_ = events_.front();
    events_.pop_front();
    eventActive_ = true;
    eventStart_ = timestamp_;
    eventElapsed_ = 0;
  }
  if (eventActive_) {
    const bool first = eventElapsed_ == 0;
    // An event of 800 ticks with 160 a packet reports durations of 160, 320, 480, 640 and 800, the
    // last with the end bit.
    eventElapsed_ += packetTicks_;
    const bool end = eventElapsed_ >= event_.duration;
    const uint32_t duration = std::min(eventElapsed_, event_.duration);
    // The end is sent three times so that one lost packet does not lose it.
    for (int copy = 0; copy < (end ? 3 : 1); ++copy) {
      Outgoing packet;
      // Each copy of the end takes a sequence number of its own, while the timestamp stays at the
      // event's start. The marker goes on the event's first packet only.
      RtpPacket::WriteHeader(packet.bytes, first && copy == 0, eventType_, sequence_++, eventStart_, ssrc_);
      uint8_t* payload = packet.bytes + RtpPacket::kHeaderSize;
      payload[0] = event_.code;
      payload[1] = static_cast<uint8_t>((end ? 0x80 : 0) | (event_.volume & 0x3f));
      Write16(payload + 2, static_cast<uint16_t>(duration));
      packet.length = RtpPacket::kHeaderSize + 4;
      out.push_back(packet);
    }
    if (end) eventActive_ = false;
  } else {
    Outgoing packet;
    const int written = encoder_->Encode(pcm_.data(), packetSamples_, packet.bytes + RtpPacket::kHeaderSize);
    if (written > 0) {
      RtpPacket::WriteHeader(packet.bytes, talkspurt_, static_cast<uint8_t>(sendCodec_.pltype), sequence_++,
                             timestamp_, ssrc_);
      packet.length = RtpPacket::kHeaderSize + static_cast<size_t>(written);
      out.push_back(packet);
    }
  }
  talkspurt_ = false;
  // Advances during events and when the encoder yields nothing, so later audio keeps its place in
  // time.
  timestamp_ += packetTicks_;
}

void Channel::OnCapturedFrame(const int16_t* samples, size_t count) {
  std::vector<Outgoing> packets;
  if (const CapturedFrameHook hook = capturedFrameHook.load(std::memory_order_acquire); hook && sending_)
    hook(id_, samples, count);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_) return;
    const size_t frame = packetSamples_ / 2;
    // Only 10 ms at 48 kHz fits: for a 16000 Hz codec frame is 160, and three times that is 480.
    // Another size would misplace the fill of pcm_.
    if (count != frame * static_cast<size_t>(48000 / sendCodec_.plfreq)) return;
    int16_t file[JitterBuffer::kFrameSamples];
    static const int16_t silence[JitterBuffer::kFrameSamples] = {};
    // Muting comes before the file is mixed, so a file played as the microphone is still heard on
    // a muted channel.
    if (inputMute_ && count == JitterBuffer::kFrameSamples) samples = silence;
    if (microphoneFile_ && count == JitterBuffer::kFrameSamples) {
      if (!microphoneFile_->Read(file)) microphoneFile_.reset();
      if (mixMicrophone_)
        for (size_t i = 0; i < count; ++i) file[i] = static_cast<int16_t>(std::clamp(file[i] + samples[i], -32768, 32767));
      samples = file;
    }
    if (decimator_)
      decimator_->Process(samples, count, pcm_.data() + pcmFill_);
    else
      std::copy(samples, samples + count, pcm_.data() + pcmFill_);
    pcmFill_ += frame;
    // The first of the two frames just waits in pcm_; the second completes the packet.
    if (pcmFill_ < packetSamples_) return;
    pcmFill_ = 0;
    packets.reserve(3);
    BuildPackets(packets);
    // The time of building, whether or not the transport takes the packet: timestamps have moved
    // on by then, and SkipTimestamps and BuildRtcp count from here.
    lastSendUs_ = clock_.NowUs();
  }
  Send(packets);
}

void Channel::Send(const std::vector<Outgoing>& packets) {
  void (*hook)(int) = rtpSentHook;
  uint32_t sent = 0, octets = 0;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!transport_) return;
    for (const Outgoing& packet : packets) {
      // A refused packet is left out of the counts, though its sequence number is spent, so the
      // far end sees it as lost. Octets are payload only, as sender reports want them.
      if (transport_->SendPacket(id_, packet.bytes, packet.length) < 0) continue;
      ++sent;
      octets += static_cast<uint32_t>(packet.length - RtpPacket::kHeaderSize);
      if (hook) hook(id_);
    }
  }
  // sendMutex_ has been released by now, so the two mutexes are not held together here.
  std::lock_guard<std::mutex> lock(mutex_);
  packetsSent_ += sent;
  octetsSent_ += octets;
}

size_t Channel::BuildRtcp(uint8_t* out, int64_t nowUs) {
  RtcpSenderInfo info;
  // Until a packet has really gone out, the report carries no sender part.
  const bool sender = sending_ && packetsSent_ > 0;
  if (sender) {
    info.ntp = NtpNow();
    // A ring of the latest reports, from which ReceivedRtcp finds the departure time by the middle
    // NTP bits.
    sentReports_[nextSentReport_] = {static_cast<uint32_t>(info.ntp >> 16), clock_.NowUs()};
    nextSentReport_ = (nextSentReport_ + 1) % kSentReportsKept;
    const int64_t since = lastSendUs_ < 0 ? 0 : nowUs - lastSendUs_;
    // timestamp_ already points to the next packet, so one packet is taken off and the time since
    // then added. With 16160, 160 ticks, a clock of 8000 and 10 ms gone, this gives 16080,
    // matching the NTP time above.
    info.rtpTimestamp = timestamp_ - packetTicks_ + static_cast<uint32_t>(since * rtpClock_ / 1'000'000);
    info.packets = packetsSent_;
    info.octets = octetsSent_;
  }
  RtcpReportBlock block;
  const bool report = haveSource_ && stats_.valid();
  if (report) {
    block.ssrc = remoteSsrc_;
    block.fractionLost = stats_.FractionLost();
    block.cumulativeLost = stats_.CumulativeLost();
    block.extendedMax = stats_.ExtendedMax();
    block.jitter = stats_.Jitter();
    block.lastSr = remoteSrMid_;
    // In units of 1/65536 s, so half a second gives 32768. Without a sender report from the far
    // end both fields stay unset.
    if (remoteSrMid_ != 0) block.delaySinceLastSr = static_cast<uint32_t>((nowUs - remoteSrArrivalUs_) * 65536 / 1'000'000);
    stats_.MarkReport();
  }
  size_t length = RtcpPacket::WriteReport(out, ssrc_, sender ? &info : nullptr, report ? &block : nullptr);
  length += RtcpPacket::WriteSdesCname(out + length, ssrc_, cname_);
  return length;
}

void Channel::OnStepsSkipped(int64_t skippedUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sending_) return;
  // The frame already held comes from before the gap, and joining it to one from after would put
  // both in one packet.
  pcmFill_ = 0;
  SkipTimestamps(skippedUs);
}

void Channel::OnTimer(int64_t nowUs) {
  uint8_t rtcp[RtcpPacket::kMaxCompound];
  size_t rtcpLength = 0;
  bool sample = false, alive = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rtcp_ && nextRtcpUs_ >= 0 && nowUs >= nextRtcpUs_ && (sending_ || receiving_)) {
      rtcpLength = BuildRtcp(rtcp, nowUs);
      // Counted from now and not from the due time, so a late timer does not bring reports in
      // quick succession.
      nextRtcpUs_ = nowUs + kRtcpIntervalUs;
    }
    if (deadOrAlive_ && nowUs >= nextDeadOrAliveUs_) {
      sample = true;
      alive = rtpInPeriod_;
      rtpInPeriod_ = false;
      ++(alive ? aliveCount_ : deadCount_);
      nextDeadOrAliveUs_ += deadOrAlivePeriodUs_;
      // Periods that passed while the process was stopped make this one
      // sample: counted one by one they would read as that many dead
      // periods at once, and hang up a call whose far end still sends.
      if (nextDeadOrAliveUs_ <= nowUs) nextDeadOrAliveUs_ = nowUs + deadOrAlivePeriodUs_;
    }
  }
  if (rtcpLength) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (transport_) transport_->SendRTCPPacket(id_, rtcp, rtcpLength);
  }
  if (sample) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    if (observer_) observer_->OnPeriodicDeadOrAlive(id_, alive);
  }
}

}  // namespace norv::voice
