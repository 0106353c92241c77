#include "voip/VoipEngine.h"

#include <exception>
#include <sstream>
#include <variant>
#include <vector>

#include "log/Log.h"
#include "platform/SystemFacts.h"
#include "voip/CallInfo.h"
#include "voip/SipSession.h"
#include "voip/VoipEngineMgr.h"

namespace norv::impl {

bool IsLongerThanFive(const std::string& text) { return text.size() > 5; }

VoipEngine::VoipEngine() : call_waiter_(std::make_shared<Waiter>(true)) {
  VoipEngineMgr& manager = VoipEngineMgr::Instance();
  manager.IncObject(manager.num_engines_);
}

VoipEngine::~VoipEngine() {
  Shutdown();
  WaitForCallEnded();
  VoipEngineMgr& manager = VoipEngineMgr::Instance();
  manager.DecObject(manager.num_engines_);
}

void VoipEngine::Init() {
  std::shared_ptr<VoipEngineSip> sip = VoipEngineSip::CreateInstance(shared_from_this(), call_waiter_);
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::VoipEngine::Init: VoipEngine was successfully initialized";
  std::lock_guard<std::mutex> lock(mutex_);
  sip_ = std::move(sip);
}

void VoipEngine::SetHangupCallback(HangupCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  hangup_callback_ = std::move(callback);
}

void VoipEngine::Hangup(int code, const std::string& reason) {
  std::shared_ptr<VoipEngine> self = shared_from_this();
  std::shared_ptr<SipSession> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call = call_;
  }
  if (call) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "norv::impl::VoipEngine::Hangup: Hanging up call";
    call->Hangup(code, reason);
    call->WaitForCallEnded();
  }
  std::shared_ptr<VoipEngineSip> sip;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sip = sip_;
  }
  if (sip) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::VoipEngine::Hangup: Shutting down Sip engine";
    sip->Shutdown();
  }
}

bool VoipEngine::IsCallActive() {
  std::shared_ptr<SipSession> call = GetCallSession();
  return call && call->IsActive();
}

SsVoip::CallStates VoipEngine::GetCallState() {
  std::shared_ptr<SipSession> call = GetCallSession();
  return call ? call->GetCallState() : NOT_CONNECTED;
}

void VoipEngine::EnumMicrophones(VoipEngineRtp::DeviceList& devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sip_) NORV_THROW(VoipEngine, "VoipEngine is not initialized");
  sip_->GetRtp()->EnumRecordingDevices(devices);
}

void VoipEngine::EnumSpeakers(VoipEngineRtp::DeviceList& devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sip_) NORV_THROW(VoipEngine, "VoipEngine is not initialized");
  sip_->GetRtp()->EnumPlayoutDevices(devices);
}

void VoipEngine::GetDefaultSpeaker(int32_t& handle, int32_t& volume) {
  try {
    // Whatever the media side wrote before it failed stays.
    GetSomeRtpDevice()->GetDefaultSpeaker(handle, volume);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::VoipEngine::GetDefaultSpeaker: Caught exception from GetDefaultSpeaker: " << e.what();
  }
}

void VoipEngine::GetDefaultMicrophone(int32_t& handle, int32_t& gain) {
  try {
    GetSomeRtpDevice()->GetDefaultMicrophone(handle, gain);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::VoipEngine::GetDefaultMicrophone: Caught exception from GetDefaultMicrophone: "
        << e.what();
  }
}

void VoipEngine::MuteLoudspeaker(bool) {
  NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
      << "norv::impl::VoipEngine::MuteLoudspeaker: Not implemented!";
}

void VoipEngine::MuteMicrophone(bool mute) {
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::VoipEngine::MuteMicrophone: " << (mute ? "Muting" : "Unmuting") << " mic";
  std::shared_ptr<SipSession> call = GetCallSession();
  if (!call) return;
  std::shared_ptr<VoipEngineRtp::RtpSession> media = call->GetRtpSession();
  if (!media) return;
  media->MuteMic(mute);
  if (mic_mute_callback_) mic_mute_callback_(mute);
}

void VoipEngine::SetMicGain(int32_t gain) {
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::VoipEngine::SetMicGain: Setting gain to " << gain;
  gain_ = gain;
  GetSomeRtpDevice()->SetMicGain(gain);
}

void VoipEngine::SetSpeakerVolume(int32_t volume) {
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::VoipEngine::SetSpeakerVolume: Setting volume to " << volume;
  volume_ = volume;
  GetSomeRtpDevice()->SetSpeakerVolume(static_cast<unsigned>(volume));
}

void VoipEngine::ToggleSpeakerphone() {
  if (!GetCallSession()) return;
  GetSomeRtpDevice()->ToggleSpeakerphone();
}

void VoipEngine::GetAudioLevels(int32_t& speakerLevel, int32_t& micLevel) {
  speakerLevel = 0;
  micLevel = 0;
  try {
    GetSomeRtpDevice()->GetAudioLevels(speakerLevel, micLevel);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::VoipEngine::GetAudioLevels: Caught exception from GetAudioLevels: " << e.what();
  }
}

void VoipEngine::StartPlayingFile(const std::string& path, int, int speaker, int, int) {
  GetSomeRtpDevice()->StartPlayingFileLocally(path);
  std::shared_ptr<VoipEngineRtp::RtpSession> test;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    test = rtp_test_;
  }
  if (test && speaker != -1) {
    test->SetOutputDevice(speaker);
    const int32_t volume = volume_;
    if (volume != -1) test->SetSpeakerVolume(static_cast<unsigned>(volume));
  }
}

void VoipEngine::StopPlayingFile() {
  bool some = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    some = call_ || rtp_test_;
  }
  if (some) GetSomeRtpDevice()->StopPlayingFileLocally();
}

void VoipEngine::WaitForHangup() { GetCallWaiter()->Wait(); }

void VoipEngine::Shutdown() {
  std::shared_ptr<VoipEngineSip> sip;
  std::shared_ptr<SipSession> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutting_down_ = true;
    sip = sip_;
    call = call_;
  }
  try {
    if (call) {
      call->Shutdown();
      call->WaitForCallEnded();
    }
    call.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    call_.reset();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngine::Shutdown: Caught exception from call->Shutdown()/reset(): " << e.what();
  }
  try {
    if (sip) sip->Shutdown();
    sip.reset();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngine::Shutdown: Caught exception from sip->Shutdown(): " << e.what();
  }
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    sip_.reset();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngine::Shutdown: Caught exception from sip_.reset(): " << e.what();
  }
}

std::shared_ptr<SipSession> VoipEngine::GetCallSession() {
  redial_waiter_.Wait();
  std::lock_guard<std::mutex> lock(mutex_);
  return call_;
}

std::shared_ptr<VoipEngineRtp::RtpSession> VoipEngine::GetSomeRtpDevice() {
  if (std::shared_ptr<SipSession> call = GetCallSession()) {
    if (std::shared_ptr<VoipEngineRtp::RtpSession> media = call->GetRtpSession()) return media;
  }
  // Made under the lock: two callers must not make two temporary sessions.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!rtp_test_) {
    if (!sip_) NORV_THROW(VoipEngine, "VoipEngine is not initialized");
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::VoipEngine::GetSomeRtpDevice: Creating temporaty RTP device for voip configuration / "
           "probing";
    rtp_test_ = sip_->GetRtp()->CreateSession({}, "", 0, 65535);
  }
  return rtp_test_;
}

std::shared_ptr<CallInfo> VoipEngine::GetCallInfo(bool fresh) {
  std::lock_guard<std::mutex> lock(call_info_mutex_);
  if (!call_info_ || fresh) call_info_ = std::make_shared<CallInfo>();
  return call_info_;
}

void VoipEngine::WaitForCallEnded() {
  for (;;) {
    std::shared_ptr<SipSession> call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call = call_;
    }
    if (!call) return;
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::VoipEngine::WaitForCallEnded: Waiting for call to end";
    call->WaitForCallEnded();
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::VoipEngine::WaitForCallEnded: Done waiting for call to end";
    redial_waiter_.Wait();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!call_ || call_ == call) return;
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "norv::impl::VoipEngine::WaitForCallEnded: Seems like "
                                                      "we are in a new call already (SIP fallback?) "
                                                   << "I will wait this one out as well";
  }
}

void VoipEngine::SetCallSession(std::shared_ptr<SipSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  call_ = std::move(session);
}

void VoipEngine::LogAllNetworkInterfaces() {
  const auto listed = plat::sys::Ipv4Interfaces();
  if (const int* error = std::get_if<int>(&listed)) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngine::LogAllNetworkInterfaces: Failed to list the interfaces. Error " << *error;
    return;
  }
  const auto& interfaces = std::get<std::vector<plat::sys::Ipv4If>>(listed);
  std::ostringstream text;
  text << "There are " << interfaces.size() << " interfaces:\n";
  for (const plat::sys::Ipv4If& entry : interfaces) {
    text << "\n " << entry.addr << " has bcast " << entry.bcast << " and netmask " << entry.netmask
         << "\n Iface is " << (entry.up ? "up" : "down");
    if (entry.pointToPoint) text << ", is point-to-point";
    if (entry.loopback) text << ", is a loopback iface";
    text << ", and can do: ";
    if (entry.broadcast) text << "bcast ";
    if (entry.multicast) text << "multicast ";
    text << "\n";
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::VoipEngine::LogAllNetworkInterfaces: " << text.str();
}

}  // namespace norv::impl
