/*
 * Runs the voice engine as one object: a map of channels, one audio device, one audio processor
 * and a clock that paces them in 10 ms steps. Captured frames arrive from the device, are
 * processed once and go to the sending channels; playout is pulled from the playing channels,
 * mixed and handed back. Public calls look a channel up under mutex_ and then work on a shared
 * reference without it. deviceMutex_ serialises starting, stopping and choosing devices and is
 * taken before mutex_, never after it. Init must come before channels can be created, and
 * Terminate undoes it in an order that lets a running tick finish first.
 */
#include "voice_engine/VoiceEngineImpl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/Fs.h"
#include "voice_engine/AudioFile.h"
#include "voice_engine/Channel.h"
#include "voice_engine/CodecList.h"
#include "voice_engine/JitterBuffer.h"
#include "voice_engine/MicStat.h"
#include "voice_engine/PlatformAudioDevice.h"
#include "voice_engine/SystemVoiceClock.h"
#include "voice_engine/VoEErrors.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voice_engine/VoiceTrace.h"

namespace norv::voice {
namespace {

constexpr int64_t kTickUs = 10'000;
// How long after a capture's first delivery its steps come: room for the
// source's later deliveries to be late without a step finding no frame.
constexpr int64_t kDeliveryMarginUs = 2'000;
// Marks deliveredUs_ as holding no delivery. The lowest value serves because 0 can be a real time
// on a clock that starts there.
constexpr int64_t kNotDelivered = INT64_MIN;
// Steps further behind than this are not caught up: the process was stopped
// (a debugger, a frozen cgroup, a paused virtual machine), and running them
// one after the other would send the whole gap's packets in one burst.
constexpr int64_t kMaxCatchUpUs = 500'000;
constexpr int kMaxChannels = 32;

// Guards the two hooks below, which are process-wide. The clock is read when an engine is
// constructed and the factory at Init, so a test has to set the clock before it creates the
// engine.
std::mutex hookMutex;
AudioDeviceFactory deviceFactory;
std::shared_ptr<VoiceClock> testClock;

}  // namespace

void SetAudioDeviceFactoryForTesting(AudioDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(hookMutex);
  deviceFactory = std::move(factory);
}

void SetVoiceClockForTesting(std::shared_ptr<VoiceClock> clock) {
  std::lock_guard<std::mutex> lock(hookMutex);
  testClock = std::move(clock);
}

// Counts a public call for as long as it runs. Calls may nest, as when DeleteChannel calls
// StopSend; the count then goes to 2 and back, and reaches 0 when the outermost one ends.
VoiceEngineImpl::Call::Call(VoiceEngineImpl& engine) : engine_(engine) { ++engine_.calls_; }

VoiceEngineImpl::Call::~Call() {
  // The decrement happens under the waiter's mutex, so it cannot fall between the waiter's check
  // of the count and its going to sleep, which would lose the wake-up. The waiter also cannot
  // return, and the engine cannot be deleted, until this lock is released.
  std::lock_guard<std::mutex> lock(engine_.callsMutex_);
  if (--engine_.calls_ == 0) engine_.callsDone_.notify_all();
}

VoiceEngineImpl::VoiceEngineImpl() {
  std::lock_guard<std::mutex> lock(hookMutex);
  // A test clock is shared between the engines created while it is set; otherwise the engine gets
  // a system clock of its own.
  clock_ = testClock ? testClock : std::make_shared<SystemVoiceClock>();
}

VoiceEngineImpl::~VoiceEngineImpl() { Terminate(); }

// Each sub-interface base keeps its own count, so each has to be asked. An interface missing from
// this list would not stop Delete from destroying the engine while a caller still holds it.
bool VoiceEngineImpl::HasReferences() const {
  return SubApiReferences<webrtc::VoEBase>::references() > 0 ||
         SubApiReferences<webrtc::VoENetwork>::references() > 0 ||
         SubApiReferences<webrtc::VoECodec>::references() > 0 ||
         SubApiReferences<webrtc::VoERTP_RTCP>::references() > 0 ||
         SubApiReferences<webrtc::VoEDtmf>::references() > 0 ||
         SubApiReferences<webrtc::VoENetEqStats>::references() > 0 ||
         SubApiReferences<webrtc::VoECallReport>::references() > 0 ||
         SubApiReferences<webrtc::VoEFile>::references() > 0 ||
         SubApiReferences<webrtc::VoEHardware>::references() > 0 ||
         SubApiReferences<webrtc::VoEVolumeControl>::references() > 0 ||
         SubApiReferences<webrtc::VoEAudioProcessing>::references() > 0;
}

// Waits for the running calls but does not keep new ones from starting. That is why Delete checks
// the references first: a caller who has given its interfaces back has nothing left to call
// through.
void VoiceEngineImpl::WaitForCalls() {
  std::unique_lock<std::mutex> lock(callsMutex_);
  callsDone_.wait(lock, [this] { return calls_.load() == 0; });
}

// Records the error for LastError, traces it with the name of the public call and returns -1, so
// that a caller can fail in one return statement.
int VoiceEngineImpl::Fail(int error, const char* what) {
  lastError_ = error;
  NORV_VOICE_TRACE(webrtc::kTraceError, "engine", std::string(what) + " failed with error " + std::to_string(error));
  return -1;
}

// Leaves lastError_ alone: after a failure and then a success, LastError still gives the failure.
int VoiceEngineImpl::Succeed() { return 0; }

int VoiceEngineImpl::LastError() { return lastError_; }

// Gives a shared reference, so the channel stays alive for the caller even when DeleteChannel
// removes it meanwhile. On null the error has already been recorded and traced, and the caller
// just returns -1.
std::shared_ptr<Channel> VoiceEngineImpl::Find(int channel, const char* what) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
      lastError_ = webrtc::kVoENotInitialized;
    } else {
      auto found = channels_.find(channel);
      if (found != channels_.end()) return found->second;
      lastError_ = webrtc::kVoEChannelNotValid;
    }
  }
  // Called after the lock is released, so that the trace line is not produced under mutex_.
  Fail(lastError_, what);
  return nullptr;
}

// Builds the device without holding mutex_, publishes it under the lock, and joins the clock last.
// An engine that is already initialised reports success and stays as it is. A device module or
// processor supplied by the caller is refused.
int VoiceEngineImpl::Init(webrtc::AudioDeviceModule* external_adm, webrtc::AudioProcessing* audioproc) {
  Call call(*this);
  if (external_adm || audioproc) return Fail(webrtc::kVoENotSupported, "Init");
  std::unique_ptr<webrtc::AudioDeviceModule> device;
  webrtc::AudioLayers layer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) return Succeed();
    layer = layer_;
  }
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    // The factory runs with hookMutex held, so it must not set either test hook itself.
    device = deviceFactory ? deviceFactory() : CreatePlatformAudioDevice(layer);
  }
  if (!device) return Fail(webrtc::kVoEAudioDeviceError, "Init");
  uint32_t volume = 255;
  // The gain control starts from the microphone's present volume. When the device cannot tell it,
  // micVolume_ keeps the value it had.
  if (device->MicrophoneVolume(&volume) == 0) micVolume_ = static_cast<int>(volume);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have finished Init while this one was creating its device. The first one
    // wins; this device was not registered anywhere and is simply destroyed on return.
    if (initialized_) return Succeed();
    device_ = std::move(device);
    device_->RegisterAudioCallback(this);
    device_->RegisterErrorObserver(this);
    // The first step is due one period from now: at 1,000,000 us on the clock, it is set for
    // 1,010,000.
    nextTickUs_ = clock_->NowUs() + kTickUs;
    initialized_ = true;
  }
  try {
    // Done after initialized_ is set, because a tick that finds it false returns without doing its
    // step, and outside mutex_, because a tick takes that mutex.
    clock_->AddListener(this);
  } catch (const std::system_error& e) {
    // No thread to pace the device: not initialised, or every later Init
    // would report an engine that never sends or plays a sample.
    NORV_VOICE_TRACE(webrtc::kTraceError, "engine", std::string("no clock thread: ") + e.what());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      initialized_ = false;
      // Moved to the outer variable so that the device is destroyed after mutex_ is released.
      device = std::move(device_);
    }
    return Fail(webrtc::kVoEAudioDeviceError, "Init");
  }
  NORV_VOICE_TRACE(webrtc::kTraceStateInfo, "engine", "initialized");
  return Succeed();
}

// Takes the engine down in stages: refuse new work, stop the ticks, take the device and channels
// out of shared state, detach the channels, then stop the device. A call on an engine that is not
// initialised succeeds and does nothing, which lets the destructor call it unconditionally.
int VoiceEngineImpl::Terminate() {
  Call call(*this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return Succeed();
    // Cleared first, so that lookups fail from now on, further ticks return early and a second
    // Terminate on another thread leaves at once.
    initialized_ = false;
  }
  // Waits for a running tick, so mutex_ must not be held here: the tick may itself be waiting for
  // that mutex. Once this returns, no tick uses the raw device pointer any more.
  clock_->RemoveListener(this);
  std::unique_ptr<webrtc::AudioDeviceModule> device;
  std::map<int, std::shared_ptr<Channel>> channels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on other calls find no device and no channels. The objects live on in the locals
    // until the function returns.
    device = std::move(device_);
    channels.swap(channels_);
    recording_ = playing_ = false;
  }
  inputLevel_.Clear();
  outputLevel_.Clear();
  for (const auto& entry : channels) Detach(*entry.second);
  {
    // WithDevice fetches its pointer and uses it under this mutex. Having the lock here means that
    // such a use has ended, and a later one finds device_ null, so the device can be destroyed on
    // return.
    std::lock_guard<std::mutex> lock(deviceMutex_);
    device->StopRecording();
    device->StopPlayout();
    device->RegisterAudioCallback(nullptr);
    device->RegisterErrorObserver(nullptr);
  }
  {
    // Recordings end with the engine, their headers complete.
    std::lock_guard<std::mutex> lock(recorderMutex_);
    mixedRecorder_.reset();
    microphoneRecorder_.reset();
  }
  NORV_VOICE_TRACE(webrtc::kTraceStateInfo, "engine", "terminated");
  return Succeed();
}

int VoiceEngineImpl::RegisterVoiceEngineObserver(webrtc::VoiceEngineObserver& observer) {
  Call call(*this);
  std::lock_guard<std::mutex> lock(observerMutex_);
  // There is room for one observer. A second registration is refused and does not replace the
  // first, which has to be removed before another can take its place.
  if (observer_) return Fail(webrtc::kVoEAlreadyRegistered, "RegisterVoiceEngineObserver");
  observer_ = &observer;
  return Succeed();
}

int VoiceEngineImpl::DeRegisterVoiceEngineObserver() {
  Call call(*this);
  // The same mutex is held while the observer is called, so once this returns no callback to it is
  // running. It follows that an observer must not register or deregister from inside its callback,
  // since the mutex is not recursive.
  std::lock_guard<std::mutex> lock(observerMutex_);
  if (!observer_) return Fail(webrtc::kVoEInvalidArgument, "DeRegisterVoiceEngineObserver");
  observer_ = nullptr;
  return Succeed();
}

int VoiceEngineImpl::GetVersion(char version[1024]) {
  if (!version) return Fail(webrtc::kVoEInvalidArgument, "GetVersion");
  // The caller's buffer must really have 1024 bytes; the array size in the parameter is not
  // checked by the language.
  std::snprintf(version, 1024, "Norv VoiceEngine 1.0.0 (PCMU, PCMA, G722, opus, CN, telephone-event)");
  return Succeed();
}

// The outcome is carried out of the locked block in id and error, so that tracing happens after
// mutex_ is released.
int VoiceEngineImpl::CreateChannel() {
  Call call(*this);
  int id = -1, error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
      error = webrtc::kVoENotInitialized;
    } else if (channels_.size() >= kMaxChannels) {
      error = webrtc::kVoEChannelLimit;
    } else {
      // Ids come from a running counter and not from the map's size, so deleting a channel does
      // not make its id available to the next one.
      id = nextChannel_++;
      channels_[id] = std::make_shared<Channel>(id, *clock_);
    }
  }
  if (error) return Fail(error, "CreateChannel");
  NORV_VOICE_TRACE(webrtc::kTraceInfo, "engine", "created channel " + std::to_string(id));
  return id;
}

// Takes the channel out of the map first, so that no new call can find it, and detaches it
// afterwards without mutex_, since detaching may wait for a delivery in progress.
int VoiceEngineImpl::DeleteChannel(int channel) {
  Call call(*this);
  std::shared_ptr<Channel> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = channels_.find(channel);
    if (found != channels_.end()) {
      removed = found->second;
      channels_.erase(found);
    }
  }
  if (!removed) return Fail(webrtc::kVoEChannelNotValid, "DeleteChannel");
  Detach(*removed);
  // With -1 these two look up no channel. They only stop the microphone or speaker if the deleted
  // channel was the last one using it.
  StopSend(-1);
  StopPlayout(-1);
  return Succeed();
}

void VoiceEngineImpl::Detach(Channel& channel) {
  // A tick or delivery in flight keeps its own reference to the channel;
  // these return once it no longer calls the caller's transport or observer.
  channel.StopSend();
  channel.SetPlaying(false);
  channel.DeRegisterTransport();
  channel.SetDeadOrAliveObserver(nullptr);
}

// Asks each channel through the given member function, for example &Channel::sending. The caller
// must hold mutex_, because the map is walked here without locking.
bool VoiceEngineImpl::AnyChannel(bool (Channel::*state)() const) {
  for (const auto& entry : channels_)
    if (((*entry.second).*state)()) return true;
  return false;
}

int VoiceEngineImpl::StartReceive(int channel) {
  Call call(*this);
  auto found = Find(channel, "StartReceive");
  if (!found) return -1;
  found->SetReceiving(true);
  return Succeed();
}

int VoiceEngineImpl::StopReceive(int channel) {
  Call call(*this);
  auto found = Find(channel, "StopReceive");
  if (!found) return -1;
  found->SetReceiving(false);
  return Succeed();
}

// Makes sure that the microphone or speaker runs, and returns 0 or an engine error code for the
// caller to report. The caller holds deviceMutex_; mutex_ is taken here.
int VoiceEngineImpl::StartDevice(bool recording) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device_) return webrtc::kVoENotInitialized;
  bool& running = recording ? recording_ : playing_;
  if (running) return 0;
  // The result is not used on purpose: false can also mean that the default device opened in place
  // of the chosen one, which is good enough for a start. The running flag tells whether something
  // opened.
  OpenChosenOrDefault(recording);
  return running ? 0 : recording ? webrtc::kVoECannotStartRecording : webrtc::kVoEPlayoutError;
}

// Opens the chosen device and, if that fails, the default one. Returns true only when the chosen
// one opened, so false with the running flag set means that the default took over. The caller
// holds mutex_ and has checked that device_ is not null.
bool VoiceEngineImpl::OpenChosenOrDefault(bool recording) {
  webrtc::AudioDeviceModule& device = *device_;
  bool& running = recording ? recording_ : playing_;
  const auto open = [&] {
    return recording ? device.InitRecording() == 0 && device.StartRecording() == 0
                     : device.InitPlayout() == 0 && device.StartPlayout() == 0;
  };
  // Stores the outcome of each attempt in the running flag, so that it ends up false when neither
  // device opens.
  const auto opened = [&] {
    running = open();
    // The gain control's loop starts from the volume of the microphone it hears now.
    uint32_t volume = 0;
    if (running && recording && device.MicrophoneVolume(&volume) == 0) micVolume_ = static_cast<int>(volume);
    return running;
  };
  if (opened()) return true;
  NORV_VOICE_TRACE(webrtc::kTraceWarning, "engine",
                   recording ? "the chosen microphone does not open: the default one instead"
                             : "the chosen speaker does not open: the default one instead");
  // Index -1 selects the default device. The selection stays, so later starts use the default
  // until another device is chosen.
  const bool chosen = recording ? device.SetRecordingDevice(-1) == 0 : device.SetPlayoutDevice(-1) == 0;
  if (chosen) opened();
  return false;
}

// The device is shared by the channels and stops with its last user. With channels 0 and 1 both
// sending, StopSend(0) leaves the microphone on, and StopSend(1) then turns it off. The channel's
// own flag must be cleared before this is called.
void VoiceEngineImpl::StopDeviceWhenIdle(bool recording) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool& running = recording ? recording_ : playing_;
  if (!running || !device_ || AnyChannel(recording ? &Channel::sending : &Channel::playing)) return;
  if (recording)
    device_->StopRecording();
  else
    device_->StopPlayout();
  running = false;
}

int VoiceEngineImpl::StartPlayout(int channel) {
  Call call(*this);
  auto found = Find(channel, "StartPlayout");
  if (!found) return -1;
  // Held until the channel is marked as playing. Otherwise a StopPlayout on another thread could
  // come in between, find no channel playing and stop the speaker just opened.
  std::lock_guard<std::mutex> device(deviceMutex_);
  if (const int error = StartDevice(false)) return Fail(error, "StartPlayout");
  found->SetPlaying(true);
  return Succeed();
}

// A channel of -1, or any negative number, skips the lookup and only lets an idle speaker stop.
int VoiceEngineImpl::StopPlayout(int channel) {
  Call call(*this);
  if (channel >= 0) {
    auto found = Find(channel, "StopPlayout");
    if (!found) return -1;
    found->SetPlaying(false);
  }
  std::lock_guard<std::mutex> device(deviceMutex_);
  StopDeviceWhenIdle(false);
  return Succeed();
}

int VoiceEngineImpl::StartSend(int channel) {
  Call call(*this);
  auto found = Find(channel, "StartSend");
  if (!found) return -1;
  // Covers both the device start and the channel start, for the same reason as in StartPlayout:
  // the idle check of a concurrent StopSend must not fall between them.
  std::lock_guard<std::mutex> device(deviceMutex_);
  if (const int error = StartDevice(true)) return Fail(error, "StartSend");
  return Result(found->StartSend(), "StartSend");
}

// Clears the channel's sending state first and then checks whether the microphone still has a
// user. A negative channel does only the second part.
int VoiceEngineImpl::StopSend(int channel) {
  Call call(*this);
  if (channel >= 0) {
    auto found = Find(channel, "StopSend");
    if (!found) return -1;
    found->StopSend();
  }
  std::lock_guard<std::mutex> device(deviceMutex_);
  StopDeviceWhenIdle(true);
  return Succeed();
}

int VoiceEngineImpl::RegisterExternalTransport(int channel, webrtc::Transport& transport) {
  Call call(*this);
  auto found = Find(channel, "RegisterExternalTransport");
  return found ? Result(found->RegisterTransport(&transport), "RegisterExternalTransport") : -1;
}

int VoiceEngineImpl::DeRegisterExternalTransport(int channel) {
  Call call(*this);
  auto found = Find(channel, "DeRegisterExternalTransport");
  return found ? Result(found->DeRegisterTransport(), "DeRegisterExternalTransport") : -1;
}

// The lookup comes before the check of data, so a packet for a deleted channel is reported as an
// invalid channel even if its data is null as well.
int VoiceEngineImpl::ReceivedRTPPacket(int channel, const void* data, size_t length) {
  Call call(*this);
  auto found = Find(channel, "ReceivedRTPPacket");
  if (!found) return -1;
  if (!data) return Fail(webrtc::kVoEInvalidArgument, "ReceivedRTPPacket");
  return Result(found->ReceivedRtp(static_cast<const uint8_t*>(data), length), "ReceivedRTPPacket");
}

int VoiceEngineImpl::ReceivedRTCPPacket(int channel, const void* data, size_t length) {
  Call call(*this);
  auto found = Find(channel, "ReceivedRTCPPacket");
  if (!found) return -1;
  if (!data) return Fail(webrtc::kVoEInvalidArgument, "ReceivedRTCPPacket");
  return Result(found->ReceivedRtcp(static_cast<const uint8_t*>(data), length), "ReceivedRTCPPacket");
}

int VoiceEngineImpl::RegisterDeadOrAliveObserver(int channel, webrtc::VoEConnectionObserver& observer) {
  Call call(*this);
  auto found = Find(channel, "RegisterDeadOrAliveObserver");
  return found ? Result(found->SetDeadOrAliveObserver(&observer), "RegisterDeadOrAliveObserver") : -1;
}

int VoiceEngineImpl::DeRegisterDeadOrAliveObserver(int channel) {
  Call call(*this);
  auto found = Find(channel, "DeRegisterDeadOrAliveObserver");
  return found ? Result(found->SetDeadOrAliveObserver(nullptr), "DeRegisterDeadOrAliveObserver") : -1;
}

int VoiceEngineImpl::SetPeriodicDeadOrAliveStatus(int channel, bool enable, int sampleTimeSeconds) {
  Call call(*this);
  auto found = Find(channel, "SetPeriodicDeadOrAliveStatus");
  if (!found) return -1;
  // The period, 1 to 150 seconds, matters only when the status is being enabled; turning it off
  // accepts whatever number is passed.
  if (enable && (sampleTimeSeconds < 1 || sampleTimeSeconds > 150))
    return Fail(webrtc::kVoEInvalidArgument, "SetPeriodicDeadOrAliveStatus");
  found->SetDeadOrAliveStatus(enable, sampleTimeSeconds);
  return Succeed();
}

int VoiceEngineImpl::NumOfCodecs() { return static_cast<int>(CodecList::Count()); }

int VoiceEngineImpl::GetCodec(int index, webrtc::CodecInst& codec) {
  // A negative index is caught before the cast, which would otherwise turn -1 into a huge size_t.
  // An index past the end comes back from the list as null and fails the same way.
  const webrtc::CodecInst* found = index < 0 ? nullptr : CodecList::At(static_cast<size_t>(index));
  if (!found) return Fail(webrtc::kVoEInvalidArgument, "GetCodec");
  codec = *found;
  return Succeed();
}

int VoiceEngineImpl::SetSendCodec(int channel, const webrtc::CodecInst& codec) {
  Call call(*this);
  auto found = Find(channel, "SetSendCodec");
  return found ? Result(found->SetSendCodec(codec), "SetSendCodec") : -1;
}

int VoiceEngineImpl::GetSendCodec(int channel, webrtc::CodecInst& codec) {
  Call call(*this);
  auto found = Find(channel, "GetSendCodec");
  return found ? Result(found->GetSendCodec(codec), "GetSendCodec") : -1;
}

int VoiceEngineImpl::GetRecCodec(int channel, webrtc::CodecInst& codec) {
  Call call(*this);
  auto found = Find(channel, "GetRecCodec");
  return found ? Result(found->GetRecCodec(codec), "GetRecCodec") : -1;
}

int VoiceEngineImpl::SetVADStatus(int channel, bool enable, webrtc::VadModes, bool) {
  Call call(*this);
  auto found = Find(channel, "SetVADStatus");
  if (!found) return -1;
  // There is no voice activity detection to turn on, so enabling fails, while disabling asks for
  // the state that already holds and succeeds.
  return enable ? Fail(webrtc::kVoENotSupported, "SetVADStatus") : Succeed();
}

int VoiceEngineImpl::SetRTCPStatus(int channel, bool enable) {
  Call call(*this);
  auto found = Find(channel, "SetRTCPStatus");
  if (!found) return -1;
  found->SetRtcpStatus(enable);
  return Succeed();
}

int VoiceEngineImpl::GetRTCPStatus(int channel, bool& enabled) {
  Call call(*this);
  auto found = Find(channel, "GetRTCPStatus");
  if (!found) return -1;
  enabled = found->rtcpStatus();
  return Succeed();
}

int VoiceEngineImpl::SetRTCP_CNAME(int channel, const char cName[256]) {
  Call call(*this);
  auto found = Find(channel, "SetRTCP_CNAME");
  if (!found) return -1;
  // A name may have 255 characters plus its terminator. With no terminator in the 256 bytes,
  // strnlen returns 256 and the name is refused without reading further.
  if (!cName || strnlen(cName, 256) > 255) return Fail(webrtc::kVoEInvalidArgument, "SetRTCP_CNAME");
  found->SetCname(cName);
  return Succeed();
}

int VoiceEngineImpl::GetRTCPStatistics(int channel, webrtc::CallStatistics& stats) {
  Call call(*this);
  auto found = Find(channel, "GetRTCPStatistics");
  if (!found) return -1;
  found->GetStatistics(stats);
  return Succeed();
}

int VoiceEngineImpl::GetDroppedPackets(int channel, unsigned int& rtp, unsigned int& rtcp) {
  Call call(*this);
  auto found = Find(channel, "GetDroppedPackets");
  if (!found) return -1;
  found->GetDropped(rtp, rtcp);
  return Succeed();
}

int VoiceEngineImpl::GetLocalSSRC(int channel, unsigned int& ssrc) {
  Call call(*this);
  auto found = Find(channel, "GetLocalSSRC");
  if (!found) return -1;
  ssrc = found->ssrc();
  return Succeed();
}

int VoiceEngineImpl::SendTelephoneEvent(int channel, int eventCode, bool outOfBand, int lengthMs,
                                        int attenuationDb) {
  Call call(*this);
  auto found = Find(channel, "SendTelephoneEvent");
  if (!found) return -1;
  // Events go out as telephone-event packets; tones mixed into the audio are refused.
  if (!outOfBand) return Fail(webrtc::kVoENotSupported, "SendTelephoneEvent");
  return Result(found->QueueTelephoneEvent(eventCode, lengthMs, attenuationDb), "SendTelephoneEvent");
}

int VoiceEngineImpl::SetSendTelephoneEventPayloadType(int channel, unsigned char type) {
  Call call(*this);
  auto found = Find(channel, "SetSendTelephoneEventPayloadType");
  if (!found) return -1;
  // 96 to 127 is the range RTP leaves for dynamically assigned payload types.
  if (type < 96 || type > 127) return Fail(webrtc::kVoEInvalidArgument, "SetSendTelephoneEventPayloadType");
  found->SetEventPayloadType(type);
  return Succeed();
}

// Takes one captured frame through the whole sending side: processing, microphone volume,
// statistics, level meter, recording and then the sending channels. The work is done on a local
// copy, because the processor changes the samples in place and the device's buffer is const.
void VoiceEngineImpl::RecordedDataIsAvailable(const int16_t* captured, size_t samplesPerChannel, size_t channels,
                                              uint32_t sampleRate) {
  // Later stages rely on mono frames of exactly this size at 48 kHz; a frame of another shape is
  // dropped whole.
  if (channels != 1 || sampleRate != 48000 || samplesPerChannel != JitterBuffer::kFrameSamples) return;
  int16_t samples[JitterBuffer::kFrameSamples];
  std::copy(captured, captured + samplesPerChannel, samples);
  MicStat::RecordFrame(0, samples, samplesPerChannel);
  // The processing's inner stages are not reachable from here: they report 0(0).
  MicStat::RecordFrame(1, samples, samplesPerChannel);
  // Goes in as the present volume and comes back as the volume the gain control wants.
  int level = micVolume_;
  if (processor_.ProcessCapture(samples, samplesPerChannel, static_cast<int>(sampleRate), level)) {
    MicStat::RecordFrame(7, samples, samplesPerChannel);
    // Stores the new level and compares it with the old in one step, so the device is touched only
    // on a change. If the volume is 120 and 132 is asked for, the exchange returns 120 and the
    // device is set; on the next frame it returns 132 and nothing is sent.
    if (level != micVolume_.exchange(level)) {
      // The gain control asks for another microphone volume.
      std::lock_guard<std::mutex> lock(mutex_);
      if (device_) device_->SetMicrophoneVolume(static_cast<uint32_t>(std::clamp(level, 0, 255)));
    }
  }
  MicStat::RecordFrame(8, samples, samplesPerChannel);
  // The statistics count in milliseconds, the tick in microseconds.
  MicStat::LogIfDue(tickUs_ / 1000);  // the engine's tick clock
  // The meter, the recorder and the channels get the samples after processing, so the reported
  // level is that of what is sent.
  inputLevel_.Update(samples, samplesPerChannel);
  {
    std::lock_guard<std::mutex> lock(recorderMutex_);
    if (microphoneRecorder_) microphoneRecorder_->Write(samples);
  }
  // The channels are collected under mutex_ and served after it is released, because sending can
  // reach the caller's own transport. The shared references keep a channel alive if it is deleted
  // in the meantime.
  std::vector<std::shared_ptr<Channel>> sending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : channels_)
      if (entry.second->sending()) sending.push_back(entry.second);
  }
  for (const auto& channel : sending) channel->OnCapturedFrame(samples, samplesPerChannel);
}

int VoiceEngineImpl::GetNetworkStatistics(int channel, webrtc::NetworkStatisticsEx& stats) {
  Call call(*this);
  auto found = Find(channel, "GetNetworkStatistics");
  if (!found) return -1;
  found->GetNetworkStatistics(stats);
  return Succeed();
}

namespace {

// A file of our own: never a symbolic link, only a regular file owned by us
// replaced, mode 0600. Written beside it and renamed, so that a failure keeps
// the report there was.
bool WritePrivateFile(const char* path, const std::string& text) {
  struct stat info{};
  // lstat looks at the link itself and not at its target, so a symbolic link is not a regular file
  // here and is refused.
  if (lstat(path, &info) == 0) {
    // Something exists at the path: it is replaced only if it is a regular file that belongs to
    // the effective user.
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  plat::fs::ReplaceOptions options;
  options.mode = 0600;
  options.exactMode = true;
  options.durable = false;  // a report of the last call, not the user's data
  return plat::fs::ReplaceFile(path, text.data(), text.size(), options);
}

}  // namespace

int VoiceEngineImpl::ResetCallReportStatistics(int channel) {
  Call call(*this);
  // -1 means the whole engine. With no channels, or before Init, the loop has nothing to do and
  // the call still succeeds.
  if (channel == -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : channels_) entry.second->ResetReport();
    return Succeed();
  }
  auto found = Find(channel, "ResetCallReportStatistics");
  if (!found) return -1;
  found->ResetReport();
  return Succeed();
}

int VoiceEngineImpl::GetRoundTripTimeSummary(int channel, webrtc::StatVal& delaysMs) {
  Call call(*this);
  auto found = Find(channel, "GetRoundTripTimeSummary");
  if (!found) return -1;
  found->GetRttSummary(delaysMs);
  return Succeed();
}

int VoiceEngineImpl::GetEchoMetricSummary(webrtc::EchoStatistics& stats) {
  Call call(*this);
  if (processor_.EchoMetrics(stats)) return Succeed();
  // With nothing measured, the twelve values of the summary are set to -100 and the call succeeds.
  // GetEchoMetrics differs: it fails in that case.
  for (webrtc::StatVal* value : {&stats.erl, &stats.erle, &stats.rerl, &stats.a_nlp})
    value->min = value->max = value->average = -100;
  return Succeed();
}

int VoiceEngineImpl::GetDeadOrAliveSummary(int channel, int& dead, int& alive) {
  Call call(*this);
  auto found = Find(channel, "GetDeadOrAliveSummary");
  if (!found) return -1;
  found->GetDeadOrAliveSummary(dead, alive);
  return Succeed();
}

int VoiceEngineImpl::WriteReportToFile(const char* path) {
  Call call(*this);
  if (!path || !*path) return Fail(webrtc::kVoEInvalidArgument, "WriteReportToFile");
  std::string text = "Norv VoiceEngine call report\n";
  {
    // Held while the text is put together, so that the channel map cannot change under the loop,
    // and released before the file is written.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : channels_) {
      webrtc::StatVal rtt{};
      int dead = 0, alive = 0;
      entry.second->GetRttSummary(rtt);
      entry.second->GetDeadOrAliveSummary(dead, alive);
      // Large enough for the longest entry: 93 characters of fixed text and six numbers of at most
      // 11 characters come to 159.
      char line[256];
      std::snprintf(line, sizeof line,
                    "channel %d\n  round trip time (ms): min %d, max %d, average %d\n"
                    "  dead-or-alive periods: dead %d, alive %d\n",
                    entry.first, rtt.min, rtt.max, rtt.average, dead, alive);
      text += line;
    }
  }
  text += "echo metrics: none measured\n";
  if (!WritePrivateFile(path, text)) return Fail(webrtc::kVoEFileError, "WriteReportToFile");
  return Succeed();
}

// Plays a file into the channel's playout. The player is opened completely before the channel gets
// it, so a file that cannot be opened leaves whatever the channel was playing untouched.
int VoiceEngineImpl::StartPlayingFileLocally(int channel, const char* file, bool loop, webrtc::FileFormats format,
                                             float scale, int startMs, int stopMs) {
  Call call(*this);
  auto found = Find(channel, "StartPlayingFileLocally");
  if (!found) return -1;
  if (!file) return Fail(webrtc::kVoEInvalidArgument, "StartPlayingFileLocally");
  auto player = std::make_unique<FilePlayer>();
  if (const int error = player->Open(file, format, loop, scale, startMs, stopMs))
    return Fail(error, "StartPlayingFileLocally");
  found->SetLocalFile(std::move(player));
  return Succeed();
}

int VoiceEngineImpl::StopPlayingFileLocally(int channel) {
  Call call(*this);
  auto found = Find(channel, "StopPlayingFileLocally");
  if (!found) return -1;
  // Handing over null takes the player away; it is no error when none was set.
  found->SetLocalFile(nullptr);
  return Succeed();
}

int VoiceEngineImpl::IsPlayingFileLocally(int channel) {
  Call call(*this);
  auto found = Find(channel, "IsPlayingFileLocally");
  if (!found) return -1;
  return found->playingLocalFile() ? 1 : 0;
}

// Replaces the channel's microphone sound with a file, or adds the file to it when mix is set. As
// with local playing, the channel keeps its current state when opening fails.
int VoiceEngineImpl::StartPlayingFileAsMicrophone(int channel, const char* file, bool loop, bool mix,
                                                  webrtc::FileFormats format, float scale) {
  Call call(*this);
  auto found = Find(channel, "StartPlayingFileAsMicrophone");
  if (!found) return -1;
  if (!file) return Fail(webrtc::kVoEInvalidArgument, "StartPlayingFileAsMicrophone");
  auto player = std::make_unique<FilePlayer>();
  if (const int error = player->Open(file, format, loop, scale)) return Fail(error, "StartPlayingFileAsMicrophone");
  found->SetMicrophoneFile(std::move(player), mix);
  return Succeed();
}

int VoiceEngineImpl::StopPlayingFileAsMicrophone(int channel) {
  Call call(*this);
  auto found = Find(channel, "StopPlayingFileAsMicrophone");
  if (!found) return -1;
  found->SetMicrophoneFile(nullptr, false);
  return Succeed();
}

int VoiceEngineImpl::IsPlayingFileAsMicrophone(int channel) {
  Call call(*this);
  auto found = Find(channel, "IsPlayingFileAsMicrophone");
  if (!found) return -1;
  return found->playingMicrophoneFile() ? 1 : 0;
}

int VoiceEngineImpl::StartRecordingPlayout(int channel, const char* file, webrtc::CodecInst* codec,
                                           int maxSizeBytes) {
  Call call(*this);
  std::shared_ptr<Channel> found;
  // -1 stands for the mixed playout, which belongs to no channel: found stays null, and the
  // recorder goes to the engine further down.
  if (channel != -1 && !(found = Find(channel, "StartRecordingPlayout"))) return -1;
  if (!file) return Fail(webrtc::kVoEInvalidArgument, "StartRecordingPlayout");
  // Opened before recorderMutex_ is taken, so that the audio path, which needs that mutex for each
  // frame, does not wait for the file system.
  auto recorder = std::make_unique<FileRecorder>();
  if (const int error = recorder->Open(file, codec, maxSizeBytes)) return Fail(error, "StartRecordingPlayout");
  if (found) {
    found->SetPlayoutRecorder(std::move(recorder));
  } else {
    std::lock_guard<std::mutex> lock(recorderMutex_);
    // The old recording is closed before the new one takes its place. The playout path writes
    // under the same mutex, so a frame goes to one recorder or the other and not to one being
    // closed.
    if (mixedRecorder_) mixedRecorder_->Close();
    mixedRecorder_ = std::move(recorder);
  }
  return Succeed();
}

int VoiceEngineImpl::StopRecordingPlayout(int channel) {
  Call call(*this);
  if (channel == -1) {
    std::lock_guard<std::mutex> lock(recorderMutex_);
    if (mixedRecorder_) mixedRecorder_->Close();
    mixedRecorder_.reset();
    return Succeed();
  }
  auto found = Find(channel, "StopRecordingPlayout");
  if (!found) return -1;
  found->SetPlayoutRecorder(nullptr);
  return Succeed();
}

// Records the microphone after processing, as the sending channels hear it. A new recording takes
// over from a running one, but only once its own file has opened.
int VoiceEngineImpl::StartRecordingMicrophone(const char* file, webrtc::CodecInst* codec, int maxSizeBytes) {
  Call call(*this);
  if (!file) return Fail(webrtc::kVoEInvalidArgument, "StartRecordingMicrophone");
  auto recorder = std::make_unique<FileRecorder>();
  if (const int error = recorder->Open(file, codec, maxSizeBytes)) return Fail(error, "StartRecordingMicrophone");
  std::lock_guard<std::mutex> lock(recorderMutex_);
  if (microphoneRecorder_) microphoneRecorder_->Close();
  microphoneRecorder_ = std::move(recorder);
  return Succeed();
}

int VoiceEngineImpl::StopRecordingMicrophone() {
  Call call(*this);
  std::lock_guard<std::mutex> lock(recorderMutex_);
  // Stopping when nothing is being recorded is allowed and succeeds.
  if (microphoneRecorder_) microphoneRecorder_->Close();
  microphoneRecorder_.reset();
  return Succeed();
}

// Fills one playout frame: pulls from the playing channels, mixes them, lets the processor see the
// result, then updates the meter and the recording.
void VoiceEngineImpl::NeedMorePlayData(size_t samplesPerChannel, size_t channels, uint32_t sampleRate,
                                       int16_t* samples) {
  // Silence first, so that an unsupported format or the absence of playing channels leaves defined
  // samples in the device's buffer.
  std::fill(samples, samples + samplesPerChannel * channels, 0);
  if (channels != 1 || sampleRate != 48000 || samplesPerChannel != JitterBuffer::kFrameSamples) return;
  // As in the capture path, the list is made under mutex_ and the channels are pulled without it.
  std::vector<std::shared_ptr<Channel>> playing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : channels_)
      if (entry.second->playing()) playing.push_back(entry.second);
  }
  // The channels are summed, saturating.
  std::array<int32_t, JitterBuffer::kFrameSamples> sum{};
  int16_t frame[JitterBuffer::kFrameSamples];
  // The time of the current step, read once so that the channels mixed into one frame are pulled
  // for the same moment.
  const int64_t now = tickUs_;
  for (const auto& channel : playing) {
    channel->PullPlayout(frame, now);
    // Added up in 32 bits and clamped once at the end. Samples of 30000, 10000 and -15000 give
    // 25000; clamping after each addition would give 17767. Even 32 channels at full scale reach
    // only about a million, far from overflow.
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += frame[i];
  }
  for (size_t i = 0; i < sum.size(); ++i) samples[i] = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
  // The processor gets the final mix, because echo cancellation needs to know what the speaker is
  // about to play.
  processor_.ProcessRender(samples, samplesPerChannel, static_cast<int>(sampleRate));
  outputLevel_.Update(samples, samplesPerChannel);
  std::lock_guard<std::mutex> lock(recorderMutex_);
  if (mixedRecorder_) mixedRecorder_->Write(samples);
}

// Handles a device that stopped by itself. Only the running flag is cleared; the channels stay
// marked as sending or playing, which is how a later device change knows that it has to reopen.
void VoiceEngineImpl::OnErrorIsReported(ErrorCode error) {
  const int code = error == kPlayoutError ? webrtc::kVoEPlayoutError : webrtc::kVoERecordingError;
  {
    // The device stopped itself: the next start opens it again.
    std::lock_guard<std::mutex> lock(mutex_);
    (error == kPlayoutError ? playing_ : recording_) = false;
  }
  NORV_VOICE_TRACE(webrtc::kTraceCritical, "engine", "audio device lost, error " + std::to_string(code));
  // mutex_ is free again by now, but observerMutex_ is held through the callback so that the
  // observer cannot be removed while it is being called. Channel -1 says that the error concerns
  // the whole engine.
  std::lock_guard<std::mutex> lock(observerMutex_);
  if (observer_) observer_->CallbackOnError(-1, code);
}

// Moves the step grid to just after a capture's first delivery. For a delivery at 5,003,000 us the
// clock is asked to tick at 5,005,000.
void VoiceEngineImpl::CaptureDelivered() {
  const int64_t delivered = clock_->NowUs();
  // Stored before the clock is realigned, so that the tick this brings about already finds the
  // delivery time.
  deliveredUs_ = delivered;
  clock_->Realign(delivered + kDeliveryMarginUs);
}

// Runs the steps due by nowUs, one per pass, each in its own grid position. With the next step at
// 1,000,000 us and a tick at 1,025,000, the passes do 1,000,000, 1,010,000 and 1,020,000, and the
// fourth returns because 1,030,000 is still ahead.
void VoiceEngineImpl::OnClockTick(int64_t nowUs) {
  for (;;) {
    int64_t tick;
    int64_t skippedUs = 0;
    webrtc::AudioDeviceModule* device;
    std::vector<std::shared_ptr<Channel>> channels;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked in each pass, so that Terminate does not have to wait for a long catch-up to
      // finish.
      if (!initialized_) return;
      // A new capture's steps follow its deliveries, so that its frames wait
      // for no step; when a step came between the delivery and now, it took
      // that delivery and the next one follows a full step later.
      const int64_t delivered = deliveredUs_.exchange(kNotDelivered);
      // For a delivery at 5,003,000 us with the last step at 4,998,000, the next step is due at
      // 5,005,000. If a step already ran at 5,004,000, it took that frame, and the next is due at
      // 5,015,000.
      if (delivered != kNotDelivered)
        nextTickUs_ = delivered + kDeliveryMarginUs + (delivered > lastStepAtUs_ ? 0 : kTickUs);
      if (nextTickUs_ > nowUs) return;
      if (nowUs - nextTickUs_ > kMaxCatchUpUs) {
        // The grid goes on where it stands now: one step for the gap.
        skippedUs = (nowUs - nextTickUs_) / kTickUs * kTickUs;
        nextTickUs_ += skippedUs;
      }
      tick = nextTickUs_;
      nextTickUs_ += kTickUs;
      // The real time and not the grid time, because it is compared with the real time of a
      // delivery.
      lastStepAtUs_ = nowUs;
      device = device_.get();
      // Shared references, so that a channel deleted during this step stays valid until the step
      // is over.
      for (const auto& entry : channels_) channels.push_back(entry.second);
    }
    // The device lives until Terminate, which first waits for this tick.
    tickUs_ = tick;
    if (skippedUs > 0) {
      // Told before the step that follows the gap, so that the channels know of the missing time
      // when audio moves again.
      for (const auto& channel : channels) channel->OnStepsSkipped(skippedUs);
    }
    // Comes after tickUs_ is set, since the capture and playout callbacks read the step's time
    // from it, and without mutex_, since they take it themselves. The channels' timers follow once
    // the device has had its turn.
    device->Process10ms();
    for (const auto& channel : channels) channel->OnTimer(tick);
  }
}

// Runs use on the device and turns its result, 0 or an engine error code, into the public return
// value. Fails with kVoENotInitialized when there is no device.
template <class Use>
int VoiceEngineImpl::WithDevice(const char* what, Use use) {
  // Held for the whole use, which keeps the device alive: Terminate needs this mutex before it can
  // let the device go. mutex_ is held only to fetch the pointer, so use may lock it itself, as
  // SetRecordingDevice does.
  std::lock_guard<std::mutex> device(deviceMutex_);
  webrtc::AudioDeviceModule* module;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    module = device_.get();
  }
  if (!module) return Fail(webrtc::kVoENotInitialized, what);
  const int error = use(*module);
  return error ? Fail(error, what) : Succeed();
}

int VoiceEngineImpl::SetAudioDeviceLayer(webrtc::AudioLayers layer) {
  Call call(*this);
  std::lock_guard<std::mutex> lock(mutex_);
  // The layer is read when Init creates the device, so a change after that would have no effect
  // and is refused.
  if (initialized_) {
    lastError_ = webrtc::kVoEAlreadyInitialized;
    return -1;
  }
  layer_ = layer;
  return Succeed();
}

int VoiceEngineImpl::GetAudioDeviceLayer(webrtc::AudioLayers& layer) {
  Call call(*this);
  std::lock_guard<std::mutex> lock(mutex_);
  layer = layer_;
  return Succeed();
}

int VoiceEngineImpl::GetNumOfRecordingDevices(int& devices) {
  Call call(*this);
  return WithDevice("GetNumOfRecordingDevices", [&](webrtc::AudioDeviceModule& device) {
    const int count = device.RecordingDevices();
    // The cast gives the lambda's return statements one type, as its deduced return type requires.
    // On failure the caller's variable is left as it was.
    if (count < 0) return static_cast<int>(webrtc::kVoEAudioDeviceError);
    devices = count;
    return 0;
  });
}

int VoiceEngineImpl::GetNumOfPlayoutDevices(int& devices) {
  Call call(*this);
  return WithDevice("GetNumOfPlayoutDevices", [&](webrtc::AudioDeviceModule& device) {
    const int count = device.PlayoutDevices();
    if (count < 0) return static_cast<int>(webrtc::kVoEAudioDeviceError);
    devices = count;
    return 0;
  });
}

int VoiceEngineImpl::GetRecordingDeviceName(int index, char name[128], char guid[128]) {
  Call call(*this);
  // name must point to 128 bytes. An index that the device does not accept is reported as an
  // invalid argument, not as a device error.
  if (!name) return Fail(webrtc::kVoEInvalidArgument, "GetRecordingDeviceName");
  return WithDevice("GetRecordingDeviceName", [&](webrtc::AudioDeviceModule& device) {
    return device.RecordingDeviceName(index, name, guid) == 0 ? 0 : static_cast<int>(webrtc::kVoEInvalidArgument);
  });
}

int VoiceEngineImpl::GetPlayoutDeviceName(int index, char name[128], char guid[128]) {
  Call call(*this);
  if (!name) return Fail(webrtc::kVoEInvalidArgument, "GetPlayoutDeviceName");
  return WithDevice("GetPlayoutDeviceName", [&](webrtc::AudioDeviceModule& device) {
    return device.PlayoutDeviceName(index, name, guid) == 0 ? 0 : static_cast<int>(webrtc::kVoEInvalidArgument);
  });
}

// Selects the microphone and, if capture is wanted, switches to it at once. With no capture
// running and no channel sending, the choice is only stored and takes effect at the next
// StartSend.
int VoiceEngineImpl::SetRecordingDevice(int index, webrtc::StereoChannel) {
  Call call(*this);
  return WithDevice("SetRecordingDevice", [&](webrtc::AudioDeviceModule& device) {
    if (device.SetRecordingDevice(index) != 0) return static_cast<int>(webrtc::kVoEInvalidArgument);
    // Taken here because OpenChosenOrDefault expects it and because the running flag and the
    // channels must not change between the check and the restart.
    std::lock_guard<std::mutex> lock(mutex_);
    // A capture that channels send from moves to the new device at once;
    // so does one a lost device stopped, or they would send nothing again.
    if (!recording_ && !AnyChannel(&Channel::sending)) return 0;
    device.StopRecording();
    // A device that does not open is refused; the channels go on with the default.
    return OpenChosenOrDefault(true) ? 0 : static_cast<int>(webrtc::kVoECannotStartRecording);
  });
}

// Follows the same course as SetRecordingDevice, with the playing channels deciding whether the
// speaker is reopened now. If the chosen speaker does not open, the call fails although playout
// may go on through the default one.
int VoiceEngineImpl::SetPlayoutDevice(int index) {
  Call call(*this);
  return WithDevice("SetPlayoutDevice", [&](webrtc::AudioDeviceModule& device) {
    if (device.SetPlayoutDevice(index) != 0) return static_cast<int>(webrtc::kVoEInvalidArgument);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!playing_ && !AnyChannel(&Channel::playing)) return 0;
    device.StopPlayout();
    return OpenChosenOrDefault(false) ? 0 : static_cast<int>(webrtc::kVoEPlayoutError);
  });
}

int VoiceEngineImpl::SetLoudspeakerStatus(bool) { return Fail(webrtc::kVoENotSupported, "SetLoudspeakerStatus"); }

int VoiceEngineImpl::GetLoudspeakerStatus(bool&) { return Fail(webrtc::kVoENotSupported, "GetLoudspeakerStatus"); }

int VoiceEngineImpl::SetSpeakerVolume(unsigned int volume) {
  Call call(*this);
  if (volume > 255) return Fail(webrtc::kVoEInvalidArgument, "SetSpeakerVolume");
  return WithDevice("SetSpeakerVolume", [&](webrtc::AudioDeviceModule& device) {
    return device.SetSpeakerVolume(volume) == 0 ? 0 : static_cast<int>(webrtc::kVoEAudioDeviceError);
  });
}

int VoiceEngineImpl::GetSpeakerVolume(unsigned int& volume) {
  Call call(*this);
  return WithDevice("GetSpeakerVolume", [&](webrtc::AudioDeviceModule& device) {
    uint32_t value = 0;
    if (device.SpeakerVolume(&value) != 0) return static_cast<int>(webrtc::kVoEAudioDeviceError);
    volume = value;
    return 0;
  });
}

int VoiceEngineImpl::SetMicVolume(unsigned int volume) {
  Call call(*this);
  if (volume > 255) return Fail(webrtc::kVoEInvalidArgument, "SetMicVolume");
  return WithDevice("SetMicVolume", [&](webrtc::AudioDeviceModule& device) {
    if (device.SetMicrophoneVolume(volume) != 0) return static_cast<int>(webrtc::kVoEAudioDeviceError);
    // Stored only once the device has accepted it, so that the gain control goes on from the
    // volume that is really set.
    micVolume_ = static_cast<int>(volume);
    return 0;
  });
}

int VoiceEngineImpl::GetMicVolume(unsigned int& volume) {
  Call call(*this);
  return WithDevice("GetMicVolume", [&](webrtc::AudioDeviceModule& device) {
    uint32_t value = 0;
    // Asks the device and does not answer from micVolume_, so a volume changed outside the engine
    // is seen too. On failure the caller's variable stays as it was.
    if (device.MicrophoneVolume(&value) != 0) return static_cast<int>(webrtc::kVoEAudioDeviceError);
    volume = value;
    return 0;
  });
}

int VoiceEngineImpl::SetInputMute(int channel, bool enable) {
  Call call(*this);
  auto found = Find(channel, "SetInputMute");
  if (!found) return -1;
  found->SetInputMute(enable);
  return Succeed();
}

int VoiceEngineImpl::GetInputMute(int channel, bool& enabled) {
  Call call(*this);
  auto found = Find(channel, "GetInputMute");
  if (!found) return -1;
  enabled = found->inputMute();
  return Succeed();
}

int VoiceEngineImpl::GetSpeechInputLevel(unsigned int& level) {
  level = Capturing() ? static_cast<unsigned int>(inputLevel_.Level()) : 0;
  return Succeed();
}

int VoiceEngineImpl::GetSpeechInputLevelFullRange(unsigned int& level) {
  level = Capturing() ? static_cast<unsigned int>(inputLevel_.FullRange()) : 0;
  return Succeed();
}

// The meter keeps the last capture's level: without a capture there is none.
bool VoiceEngineImpl::Capturing() {
  // recording_ is written under this mutex by the start, stop and device-error paths.
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_;
}

// Shared by the two output level calls; what is the name of the public one, for the error trace.
// Channel -1 reads the meter of the mix and needs no lookup, so it succeeds before Init as well.
int VoiceEngineImpl::Speech(int channel, bool fullRange, unsigned int& level, const char* what) {
  Call call(*this);
  if (channel == -1) {
    level = static_cast<unsigned int>(fullRange ? outputLevel_.FullRange() : outputLevel_.Level());
    return Succeed();
  }
  auto found = Find(channel, what);
  if (!found) return -1;
  const AudioLevelMeter& meter = found->outputLevel();
  level = static_cast<unsigned int>(fullRange ? meter.FullRange() : meter.Level());
  return Succeed();
}

int VoiceEngineImpl::GetSpeechOutputLevel(int channel, unsigned int& level) {
  return Speech(channel, false, level, "GetSpeechOutputLevel");
}

int VoiceEngineImpl::GetSpeechOutputLevelFullRange(int channel, unsigned int& level) {
  return Speech(channel, true, level, "GetSpeechOutputLevelFullRange");
}

// The processing settings go straight to processor_, which belongs to the engine and not to the
// device, so they are accepted before Init. The processor's setters return nonzero on failure,
// which is reported as kVoEApmError whatever the cause.
int VoiceEngineImpl::SetNsStatus(bool enable, webrtc::NsModes mode) {
  return Result(processor_.SetNs(enable, mode) ? webrtc::kVoEApmError : 0, "SetNsStatus");
}

int VoiceEngineImpl::GetNsStatus(bool& enabled, webrtc::NsModes& mode) {
  processor_.GetNs(enabled, mode);
  return Succeed();
}

int VoiceEngineImpl::SetAgcStatus(bool enable, webrtc::AgcModes mode) {
  return Result(processor_.SetAgc(enable, mode) ? webrtc::kVoEApmError : 0, "SetAgcStatus");
}

int VoiceEngineImpl::GetAgcStatus(bool& enabled, webrtc::AgcModes& mode) {
  processor_.GetAgc(enabled, mode);
  return Succeed();
}

int VoiceEngineImpl::SetAgcConfig(webrtc::AgcConfig config) {
  return Result(processor_.SetAgcConfig(config) ? webrtc::kVoEApmError : 0, "SetAgcConfig");
}

int VoiceEngineImpl::GetAgcConfig(webrtc::AgcConfig& config) {
  config = processor_.GetAgcConfig();
  return Succeed();
}

int VoiceEngineImpl::SetEcStatus(bool enable, webrtc::EcModes mode) {
  return Result(processor_.SetEc(enable, mode) ? webrtc::kVoEApmError : 0, "SetEcStatus");
}

int VoiceEngineImpl::GetEcStatus(bool& enabled, webrtc::EcModes& mode) {
  processor_.GetEc(enabled, mode);
  return Succeed();
}

int VoiceEngineImpl::SetAecmMode(webrtc::AecmModes mode, bool enableCNG) {
  // Checked as a range, which relies on the enum running from the quietest mode to the loudest
  // without other values in between.
  if (mode < webrtc::kAecmQuietEarpieceOrHeadset || mode > webrtc::kAecmLoudSpeakerphone)
    return Fail(webrtc::kVoEInvalidArgument, "SetAecmMode");
  return Result(processor_.SetAecm(mode, enableCNG) ? webrtc::kVoEApmError : 0, "SetAecmMode");
}

int VoiceEngineImpl::GetAecmMode(webrtc::AecmModes& mode, bool& enabledCNG) {
  processor_.GetAecm(mode, enabledCNG);
  return Succeed();
}

int VoiceEngineImpl::SetEcMetricsStatus(bool enable) {
  return Result(processor_.SetEcMetrics(enable) ? webrtc::kVoEApmError : 0, "SetEcMetricsStatus");
}

int VoiceEngineImpl::GetEcMetricsStatus(bool& enabled) {
  enabled = processor_.EcMetrics();
  return Succeed();
}

// Gives only the averages of the four metrics. When the processor has none, the call fails and the
// outputs are not written.
int VoiceEngineImpl::GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) {
  webrtc::EchoStatistics stats{};
  if (!processor_.EchoMetrics(stats)) return Fail(webrtc::kVoEApmError, "GetEchoMetrics");
  ERL = stats.erl.average;
  ERLE = stats.erle.average;
  RERL = stats.rerl.average;
  A_NLP = stats.a_nlp.average;
  return Succeed();
}

int VoiceEngineImpl::EnableHighPassFilter(bool enable) {
  return Result(processor_.SetHighPass(enable) ? webrtc::kVoEApmError : 0, "EnableHighPassFilter");
}

bool VoiceEngineImpl::IsHighPassFilterEnabled() { return processor_.HighPass(); }

int VoiceEngineImpl::StartDebugRecording(const char* fileNameUTF8) {
  return Result(processor_.StartDebugRecording(fileNameUTF8) ? webrtc::kVoEApmError : 0, "StartDebugRecording");
}

int VoiceEngineImpl::StopDebugRecording() {
  return Result(processor_.StopDebugRecording() ? webrtc::kVoEApmError : 0, "StopDebugRecording");
}

}  // namespace norv::voice
