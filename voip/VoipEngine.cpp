/*
 * Places and ends SIP calls, one at a time, and looks after the audio devices they use. Call goes
 * through DoCall and StartCall to a SipSession, whose end returns by OnHangup to the manager's
 * task thread, where _OnHangup either dials once more over the transport library or tells the
 * hangup callback. Audio requests go to the call's media session or, without one, to a temporary
 * session in rtp_test_. mutex_ guards the session pointers, while redial_waiter_ holds callers
 * back during a re-dial. Init must run before calls or device lists work, and the engine must be
 * owned by a shared_ptr.
 */
#include "voip/VoipEngine.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <sstream>
#include <variant>
#include <vector>

#include "log/Log.h"
#include "platform/SystemFacts.h"
#include "platform/Text.h"
#include "voip/CallInfo.h"
#include "voip/RtpImpl.h"
#include "voip/SipSession.h"
#include "voip/SipSessionImpl.h"
#include "voip/SipUri.h"
#include "voip/VoipEngineMgr.h"

namespace norv::impl {

bool IsLongerThanFive(const std::string& text) { return text.size() > 5; }

// Counts the engine with the manager; the destructor takes the count back. The SIP engine is made
// in Init instead, because shared_from_this does not work until a shared_ptr owns the object.
VoipEngine::VoipEngine() : call_waiter_(std::make_shared<Waiter>(true)) {
  VoipEngineMgr& manager = VoipEngineMgr::Instance();
  manager.IncObject(manager.num_engines_);
}

// Nothing on this path may use shared_from_this, which throws once the last owner is gone.
// Shutdown keeps to that, while EndCall does not and cannot be called from here. The count drops
// last, after the call and the SIP engine have been dealt with.
VoipEngine::~VoipEngine() {
  Shutdown();
  WaitForCallEnded();
  VoipEngineMgr& manager = VoipEngineMgr::Instance();
  manager.DecObject(manager.num_engines_);
}

// The SIP engine is created before the lock is taken and gets the same waiter the engine holds, so
// both sides refer to one end-of-call signal.
void VoipEngine::Init() {
  std::shared_ptr<VoipEngineSip> sip = VoipEngineSip::CreateInstance(shared_from_this(), call_waiter_);
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::VoipEngine::Init: VoipEngine was successfully initialized";
  std::lock_guard<std::mutex> lock(mutex_);
  sip_ = std::move(sip);
  // The media engine reports a lost device here; the election runs on the
  // manager's task thread, where it posts the report.
  RtpImpl::SetDeviceLostHandler([](const std::shared_ptr<SsVoip>& engine, bool microphone) {
    // The handler captures nothing and takes the engine from its argument, so it serves whichever
    // engine lost a device, and setting it again from another engine's Init changes nothing. An
    // object of another type is ignored.
    auto voip = std::dynamic_pointer_cast<VoipEngine>(engine);
    if (!voip) return;
    if (microphone) {
      voip->OnMicUnplugged();
    } else {
      voip->OnSpeakerUnplugged();
    }
  });
}

// The callback is looked up when a call ends, not when it is dialled, so one set during a call
// still gets that call's end.
void VoipEngine::SetHangupCallback(HangupCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  hangup_callback_ = std::move(callback);
}

void VoipEngine::Hangup(int code, const std::string& reason) { EndCall(code, reason, false); }

void VoipEngine::HangupForExit(int code, const std::string& reason) { EndCall(code, reason, true); }

// Blocks until the call has ended, then shuts the SIP engine down. It must be called without
// mutex_ held, since it takes that lock several times.
void VoipEngine::EndCall(int code, const std::string& reason, bool forExit) {
  // Keeps the engine alive through the waits below, even if the caller's pointer is dropped
  // meanwhile.
  std::shared_ptr<VoipEngine> self = shared_from_this();
  // Device events stop first, so no new event from the listener starts a device switch on a call
  // that is being ended.
  SetDeviceChangeNotifications({});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the session is fetched. _OnHangup reads the flag under the same lock, so a
    // re-dial has either closed the gate already, and GetCallSession waits for it, or will not
    // start.
    hung_up_ = true;
  }
  // A re-dial under way is waited for: its call is the one to end.
  std::shared_ptr<SipSession> call = GetCallSession();
  if (call) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "norv::impl::VoipEngine::Hangup: Hanging up call";
    if (forExit) {
      call->HangupForExit(code, reason);
    } else {
      call->Hangup(code, reason);
    }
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
    // Comes after the wait for the call, which needs the SIP engine to finish its hangup. The
    // pointer was copied so that this runs without the lock.
    sip->Shutdown();
  }
}

// Like every user of GetCallSession, this blocks while a re-dial is under way and then answers for
// the new call, not for the one that failed.
bool VoipEngine::IsCallActive() {
  std::shared_ptr<SipSession> call = GetCallSession();
  return call && call->IsActive();
}

SsVoip::CallStates VoipEngine::GetCallState() {
  std::shared_ptr<SipSession> call = GetCallSession();
  return call ? call->GetCallState() : NOT_CONNECTED;
}

// The lock is held for the whole listing because media is a plain pointer owned through sip_;
// Shutdown resets sip_ under the same lock and so cannot free it midway. Callers must not hold
// mutex_. Throws before Init and after Shutdown.
void VoipEngine::EnumMicrophones(VoipEngineRtp::DeviceList& devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The media engine goes with a stack that was let go early.
  VoipEngineRtp* media = sip_ ? sip_->GetRtp() : nullptr;
  if (media == nullptr) NORV_THROW(VoipEngine, "VoipEngine is not initialized");
  media->EnumRecordingDevices(devices);
}

// Same locking rule as EnumMicrophones: the lock keeps the media engine alive while its playout
// devices are listed.
void VoipEngine::EnumSpeakers(VoipEngineRtp::DeviceList& devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The media engine goes with a stack that was let go early.
  VoipEngineRtp* media = sip_ ? sip_->GetRtp() : nullptr;
  if (media == nullptr) NORV_THROW(VoipEngine, "VoipEngine is not initialized");
  media->EnumPlayoutDevices(devices);
}

// Does not pass on a standard exception: it is logged, and if no session could be had, handle and
// volume keep what the caller put in them. Callers should therefore preset both.
void VoipEngine::GetDefaultSpeaker(int32_t& handle, int32_t& volume) {
  try {
    // Whatever the media side wrote before it failed stays.
    GetSomeRtpDevice()->GetDefaultSpeaker(handle, volume);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::VoipEngine::GetDefaultSpeaker: Caught exception from GetDefaultSpeaker: " << e.what();
  }
}

// Fails the same way as GetDefaultSpeaker, with a warning and the caller's values left in place
// when there is no session.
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

// The mute callback is told only after a call's media session took the change. With no call or no
// media this returns early, and neither the session nor the callback hears of it.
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

// An exception from the device lookup or the session goes to the caller, unlike in the GetDefault
// functions.
void VoipEngine::SetMicGain(int32_t gain) {
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::VoipEngine::SetMicGain: Setting gain to " << gain;
  // Kept only once the session took it: device changes re-apply it.
  GetSomeRtpDevice()->SetMicGain(gain);
  gain_ = gain;
}

void VoipEngine::SetSpeakerVolume(int32_t volume) {
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::VoipEngine::SetSpeakerVolume: Setting volume to " << volume;
  GetSomeRtpDevice()->SetSpeakerVolume(static_cast<unsigned>(volume));
  // Stored after the session accepted it, so a refused volume is not re-applied later by
  // StartPlayingFile or SetActiveDevices.
  volume_ = volume;
}

void VoipEngine::ToggleSpeakerphone() {
  // Without this check GetSomeRtpDevice would create a temporary session just to switch its
  // speakerphone.
  if (!GetCallSession()) return;
  GetSomeRtpDevice()->ToggleSpeakerphone();
}

void VoipEngine::GetAudioLevels(int32_t& speakerLevel, int32_t& micLevel) {
  // Cleared first so that a failed reading gives 0 and 0, not whatever the caller's variables held
  // before.
  speakerLevel = 0;
  micLevel = 0;
  try {
    GetSomeRtpDevice()->GetAudioLevels(speakerLevel, micLevel);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::VoipEngine::GetAudioLevels: Caught exception from GetAudioLevels: " << e.what();
  }
}

// Plays on the call's media session if there is one, otherwise on the temporary session. The
// unnamed parameters have no effect; the volume used is the stored volume_.
void VoipEngine::StartPlayingFile(const std::string& path, int, int speaker, int, int) {
  GetSomeRtpDevice()->StartPlayingFileLocally(path);
  std::shared_ptr<VoipEngineRtp::RtpSession> test;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    test = rtp_test_;
  }
  // Speaker and volume are applied to the temporary session only, so a call keeps the output
  // device it was given. A speaker of -1 leaves device and volume alone, and a stored volume of -1
  // leaves the session's volume alone.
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
    // Asks whether anything could be playing at all, because GetSomeRtpDevice would otherwise
    // create a session merely to stop it.
    some = call_ || rtp_test_;
  }
  if (some) GetSomeRtpDevice()->StopPlayingFileLocally();
}

void VoipEngine::WaitForHangup() {
  GetCallWaiter()->Wait();
  // The call's end is told through the task thread: told before this
  // returns, so a caller that lets go of the engine next does not lose it.
  VoipEngineMgr::Instance().WaitForPostedTasks();
}

void VoipEngine::Call(const call_params& params) {
  // The setting picks the SIP route for the first attempt; a re-dial from _OnHangup calls DoCall
  // with true, whatever the setting says.
  DoCall(params, VoipEngineConfig::Instance().Get(&VoipEngineSettings::force_sip_via_transport_));
}

// Picks between the meeting's plain and TLS URIs. The TCP setting wins over the TLS setting. With
// AUTO, an empty TLS URI falls back to the plain one; with YES it is an error and the call is not
// placed.
std::string VoipEngine::ChooseCallUri(const call_params& params, const VoipEngineSettings& settings) {
  if (settings.sip_use_tcp_) return params.sip_uri;
  switch (settings.sip_tls_) {
    case VoipEngineSettings::SIP_TLS_AUTO:
      return params.sip_tls_uri.empty() ? params.sip_uri : params.sip_tls_uri;
    case VoipEngineSettings::SIP_TLS_YES:
      // Dialling the plain URI instead would drop the TLS the setting demands.
      if (params.sip_tls_uri.empty()) {
        NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
            << "norv::impl::VoipEngine::DoCall: SipTls is yes, but the meeting has no TLS SIP URI";
        NORV_THROW(SsVoip, "SipTls is yes, but the meeting has no TLS SIP URI");
      }
      return params.sip_tls_uri;
    default:
      return params.sip_uri;
  }
}

// Makes the URI's transport parameter agree with the settings. A tls transport is taken out and
// expressed by the sips scheme instead, so "sip:a@h;transport=tls" becomes "sips:a@h" without TCP
// and "sips:a@h;transport=tcp" with it. Without TCP, transports other than tls stay as they are.
std::string VoipEngine::RewriteCallUri(std::string uri, bool useTcp) {
  const std::optional<SipUri> parsed = SipUri::Parse(uri);
  if (!parsed) {
    // A text that does not parse gets at most the TCP parameter appended; DoCall still runs its
    // checks on the result before a session is made.
    if (useTcp) uri += ";transport=tcp";
    return uri;
  }
  // Whole parameters only: text of a user part or a header stays, and no
  // removal can join the text around it into a new parameter.
  std::string rewritten;
  // Marks how much of uri has been dealt with. Each hit copies the text from here up to the
  // parameter and then moves past it, so parameters that are not touched are carried over in their
  // order.
  std::size_t copied = 0;
  bool hadTls = false;
  bool madeTcp = false;
  for (const SipUri::Param& param : parsed->Params()) {
    if (param.name != "transport") continue;
    const bool tls = plat::text::AsciiEqualNoCase(param.value, "tls");
    if (!tls && !useTcp) continue;
    rewritten += uri.substr(copied, param.begin - copied);
    copied = param.end;
    if (tls) {
      hadTls = true;
    } else if (!madeTcp) {
      // The setting's TCP in place of the transport the URI names: a second
      // transport would make the URI one the call check refuses.
      rewritten += ";transport=tcp";
      madeTcp = true;
    }
  }
  const std::size_t paramsEnd = parsed->ParamsEnd();
  rewritten += uri.substr(copied, paramsEnd - copied);
  // Reached with madeTcp false when the URI named no transport or only tls. The parameter goes in
  // at the end of the parameters, before any text that follows them, such as headers.
  if (useTcp && !madeTcp) rewritten += ";transport=tcp";
  rewritten += uri.substr(paramsEnd);
  // The first four characters are "sip:" here, because a URI that is already secure is left out by
  // the condition.
  if (hadTls && !parsed->Secure()) rewritten = "sips:" + rewritten.substr(4);
  return rewritten;
}

// Used for log lines only; the header that is sent is not changed. SIP header names ignore case,
// so the comparison is made in lower case: "Authorization" is logged as "Authorization: ***".
std::string VoipEngine::HeaderForLog(const std::string& name, const std::string& value) {
  const std::string lower = plat::text::AsciiLower(name);
  const bool secret =
      lower == "x-norv-room-access-key" || lower == "authorization" || lower == "proxy-authorization";
  return name + ": " + (secret ? std::string("***") : value);
}

// Checks the input, creates a session and dials, holding mutex_ from the check for an active call
// until call_ is set, so two callers cannot both place a call. Throws on failure; after a failed
// dial call_ is empty. Also runs on the task thread for a re-dial, so it must not call
// GetCallSession or GetSomeRtpDevice, which would wait for the gate that re-dial closed.
void VoipEngine::DoCall(const call_params& params, bool via_transport_lib) {
  static const char* kName = "norv::impl::VoipEngine::DoCall: ";
  // Each attempt gets its own record, so a re-dial does not add to the entries of the failed call.
  std::shared_ptr<CallInfo> info = GetCallInfo(true);
  if (via_transport_lib) {
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
        << kName << "Calling with SIP trough the Transport Library (MUX)";
    info->Append("SipTransport", "MUX");
  } else {
    info->Append("SipTransport", "TLS");
  }
  {
    // Not through GetCallSession: a re-dial places its call while the gate
    // that function waits on is closed.
    std::shared_ptr<VoipEngineRtp::RtpSession> playing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (call_) playing = call_->GetRtpSession();
      if (!playing) playing = rtp_test_;
    }
    try {
      if (playing) playing->StopPlayingFileLocally();
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL) << kName << "Failed to stop the file playing: " << e.what();
    }
  }
  // Let go after the lock: a session's end waits for its SIP event thread.
  std::shared_ptr<SipSession> previous;
  // Both pointers are declared before the lock and are therefore destroyed after it is released,
  // on a throw as well as on a normal return.
  std::shared_ptr<VoipEngineRtp::RtpSession> temporary;
  std::unique_lock<std::mutex> lock(mutex_);
  temporary = std::move(rtp_test_);
  // Tested before call_ is moved out, so a refused second call leaves the running one in its
  // place.
  if (call_ && call_->IsActive()) NORV_THROW(SsVoip, "Already in a  call");
  previous = std::move(call_);
  VoipEngineConfig& config = VoipEngineConfig::Instance();
  // Stored before the snapshot is taken, so the settings used below already contain this call's
  // user.
  if (!params.user.empty()) config.Set(&VoipEngineSettings::sip_user_, params.user);
  const VoipEngineSettings settings = config.Snapshot();
  const std::string chosen = ChooseCallUri(params, settings);
  const std::string uri = RewriteCallUri(chosen, settings.sip_use_tcp_);
  // Refused before any session exists, so nothing is sent. The session is
  // set up from the URI as chosen, so that one must be clear too.
  SipImpl::SipSessionImpl::CheckTransports(chosen);
  SipImpl::SipSessionImpl::CheckCallInput(uri, params.headers);
  if (!sip_) NORV_THROW(VoipEngine, "VoipEngine is not initialized");
  std::shared_ptr<SipSession> call = sip_->CreateSipSession(chosen, via_transport_lib);
  const bool sip_over_transport_lib = call->IsSipOverTransportLib();
  if (via_transport_lib && !sip_over_transport_lib) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kName << "I was unable to enable the transport library. Aborting call!";
    // Thrown outside the try block below, which turns everything into runtime_error. It therefore
    // reaches _OnHangup with its own type and is logged there as a warning.
    NORV_THROW(UnableToEnableTransportLib, "Failed to use Transport Lib");
  }
  try {
    StartCall(call, params, uri, sip_over_transport_lib, info);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kName << "Caught exception while intializing sip session. throw up: " << e.what();
    // The session may have started sending already, so it is shut down and waited for before the
    // error goes on to the caller.
    call->Shutdown();
    call->WaitForCallEnded();
    throw std::runtime_error(e.what());
  }
  // Set only once dialling has succeeded. The lock is then released because
  // SetDeviceChangeNotifications takes it too, and std::mutex cannot be locked twice by one
  // thread.
  call_ = std::move(call);
  lock.unlock();
  std::weak_ptr<VoipEngine> weak = weak_from_this();
  // Weak: the listener belongs to the engine and must not keep it alive.
  SetDeviceChangeNotifications(
      [weak](DevEventHandler::DeviceChangeType type, const std::string& id) {
        if (std::shared_ptr<VoipEngine> self = weak.lock()) self->OnDeviceChanged(type, id);
      });
}

// Applies the audio settings, connects the callbacks and dials. DoCall calls it with mutex_ held,
// so nothing in here may take that lock, directly or through methods such as SetDevice or
// GetCallSession.
void VoipEngine::StartCall(const std::shared_ptr<SipSession>& call, const call_params& params,
                           const std::string& uri, bool sip_over_transport_lib,
                           const std::shared_ptr<CallInfo>& info) {
  static const char* kName = "norv::impl::VoipEngine::DoCall: ";
  for (const auto& header : params.headers) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << kName << "Adding SIP header " << HeaderForLog(header.first, header.second);
  }
  mic_ = params.mic;
  gain_ = params.gain;
  speaker_ = params.speaker;
  volume_ = params.volume;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << kName << "Call audio settings are: mic=" << params.mic << ", gain=" << params.gain
      << ", speaker=" << params.speaker << ", volume=" << params.volume;
  // In each of the four settings -1 means no choice was made and leaves the session's own value.
  // The fields above store -1 as well, so later device changes also skip it.
  if (std::shared_ptr<VoipEngineRtp::RtpSession> media = call->GetRtpSession()) {
    if (params.mic != -1) media->SetInputDevice(params.mic);
    if (params.gain != -1) media->SetMicGain(params.gain);
    if (params.speaker != -1) media->SetOutputDevice(params.speaker);
    if (params.volume != -1) media->SetSpeakerVolume(static_cast<unsigned>(params.volume));
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "Preparing to call URI: " << uri;
  try {
    std::weak_ptr<VoipEngine> weak = weak_from_this();
    // Connected before Call, so an end that comes at once is not missed. params is copied because
    // a re-dial needs the same input, and the flag says how the session really sends SIP, not what
    // was asked for.
    call->SetHangupCallback(
        [weak, params, sip_over_transport_lib](int code, const std::string& reason, CallStates state) {
          OnHangup(weak, params, sip_over_transport_lib, code, reason, state);
        });
    call->SetCallIdCallback(call_id_callback_);
    call->SetCallInfo(info, call_info_callback_);
    std::shared_ptr<CallQualityObserver> observer = GetCallQualityObserver();
    call->SetCallQualityObserver(observer);
    if (params.rtp_over_mux) call->SetRtpOverTcp();
    call->Call(uri, params.headers);
    info->Set("SipUri", uri);
    const size_t at = uri.find("FN=");
    // Takes the three characters after "FN=", so "FN=ABC;x" gives the location "ABC". The size
    // check makes sure all three are there.
    if (at != std::string::npos && uri.size() > at + 6) info->Set("Location", uri.substr(at + 3, 3));
    if (observer) {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
          << kName << "Calling CallQualityObserver::OnChangeSipTransport";
      const CallQualityObserver::Transport transport =
          sip_over_transport_lib ? CallQualityObserver::MUX : CallQualityObserver::SSL;
      std::weak_ptr<CallQualityObserver> told = observer;
      // The observer is told from the session's callback task, not here where mutex_ is held. The
      // weak pointer lets it go away before the task runs.
      call->PostCallbackTask([told, transport] {
        if (std::shared_ptr<CallQualityObserver> alive = told.lock()) alive->OnChangeSipTransport(transport);
      });
    }
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "Caught exception while calling. Throw up: " << e.what();
    throw std::runtime_error(e.what());
  } catch (...) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "Caught UNKNOWN exception while calling. Throw up";
    // Turns an unknown exception into a std::exception, the only kind DoCall catches to shut the
    // half-started session down.
    throw std::exception();
  }
}

// Called by the session when its call ends. The work moves to the task thread because _OnHangup
// may wait for that very session to finish. The engine is held weakly, so a pending report does
// not keep it alive.
void VoipEngine::OnHangup(const std::weak_ptr<VoipEngine>& engine, const call_params& params,
                          bool sip_over_transport_lib, int code, const std::string& reason,
                          CallStates state) {
  VoipEngineMgr::Instance().PostTask([engine, params, sip_over_transport_lib, code, reason, state] {
    std::shared_ptr<VoipEngine> self = engine.lock();
    if (!self) {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
          << "norv::impl::VoipEngine::_OnHangup: The engine is gone; nobody to tell of the end " << code << " "
          << reason;
      return;
    }
    self->_OnHangup(params, sip_over_transport_lib, code, reason, state);
  });
}

// Decides whether an ended call is tried again or reported. While a re-dial succeeds the hangup
// callback hears nothing; the new call reports its own end through the callback StartCall gave it.
void VoipEngine::_OnHangup(const call_params& params, bool sip_over_transport_lib, int code,
                           const std::string& reason, CallStates state) {
  static const char* kName = "norv::impl::VoipEngine::_OnHangup: ";
  const bool early = state == NOT_CONNECTED || state == CALLING || state == CONNECTING;
  // Only a call that failed before it was connected, with 408 or 503 and not yet over the
  // transport library, qualifies. A 408 while CALLING is re-dialled; the second attempt has
  // sip_over_transport_lib true, so its failure is reported and there is no third.
  bool redial = !sip_over_transport_lib && (code == 408 || code == 503) && early;
  if (redial) {
    // A server that said when to call again was reached and is busy: the
    // call placed again at once the other way would only add to its load.
    std::shared_ptr<SipSession> ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended = call_;
    }
    if (ended && ended->PeerAskedToCallLater()) {
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kName << "The peer asked to be called again later; no re-dial";
      redial = false;
    }
  }
  if (redial) {
    // Decided under the lock that Hangup and Shutdown take first: either
    // they see the gate closed and wait for the re-dialled call, or no
    // re-dial starts after the user or the engine ended the call.
    std::lock_guard<std::mutex> lock(mutex_);
    redial = !shutting_down_ && !hung_up_;
    if (redial) redial_waiter_.Enable();
  }
  if (redial) {
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
        << kName << "Will attempt to re-dial, using the Transport Library for SIP";
    bool redialled = false;
    try {
      std::shared_ptr<SipSession> call;
      {
        // call_ is read directly because GetCallSession would wait for the gate that was just
        // closed and that this same thread has to open.
        std::lock_guard<std::mutex> lock(mutex_);
        call = call_;
      }
      if (call) {
        call->Hangup(0, std::string());
        // DoCall refuses to dial while call_ is active, so the failed session is brought to its
        // end first.
        call->WaitForCallEnded();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared only if it is still the session that was ended, so one set in the meantime is
        // not dropped.
        if (call_ == call) call_.reset();
      }
      call.reset();
      DoCall(params, true);
      redialled = true;
    } catch (const norv::ExceptionBase<UnableToEnableTransportLib>& e) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL) << kName << "The re-dial failed: " << e.what();
    } catch (const std::exception& e) {
      // Whatever stopped the re-dial, the first call's end is still told.
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "The re-dial failed: " << e.what();
    } catch (...) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "The re-dial failed with an unknown exception";
    }
    // Every path out of the try block arrives here; otherwise GetCallSession and Shutdown would
    // wait forever. It also has to come before the hangup callback, which may call methods that
    // wait on this gate.
    redial_waiter_.Release();
    if (redialled) return;
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << kName << "Calling hangup-callback with code " << code << " " << reason << " state " << state;
  HangupCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = hangup_callback_;
  }
  // Called outside the lock: it may ask the engine back.
  if (!callback) return;
  try {
    callback(code, reason, state);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "Caught exception from hangup-callback: " << e.what();
  }
}

// Ends the call first and the SIP engine second. Each stage has its own try block, so a standard
// exception in one is logged and the next still runs. Calling it again is harmless for pointers
// already cleared, as each is tested or simply reset.
void VoipEngine::Shutdown() {
  std::shared_ptr<VoipEngineSip> sip;
  std::shared_ptr<SipSession> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stops new re-dials and makes the device handlers ignore what still arrives.
    shutting_down_ = true;
  }
  // A re-dial under way ends first; its call is then the one shut down.
  redial_waiter_.Wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sip = sip_;
    call = call_;
  }
  SetDeviceChangeNotifications({});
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

// Waits out a re-dial, so callers get the new session and not the failed one. Must not be called
// with mutex_ held or from inside the re-dial. The result may be null, and it may be a session
// that has already ended, since call_ is not cleared by a hangup.
std::shared_ptr<SipSession> VoipEngine::GetCallSession() {
  redial_waiter_.Wait();
  std::lock_guard<std::mutex> lock(mutex_);
  return call_;
}

// Prefers the media session of the call and otherwise hands out one temporary session, made on
// first use and shared by later callers. DoCall removes it before a call is set up. Throws if
// there is no media engine.
std::shared_ptr<VoipEngineRtp::RtpSession> VoipEngine::GetSomeRtpDevice() {
  if (std::shared_ptr<SipSession> call = GetCallSession()) {
    if (std::shared_ptr<VoipEngineRtp::RtpSession> media = call->GetRtpSession()) return media;
  }
  // Made under the lock: two callers must not make two temporary sessions.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!rtp_test_) {
    VoipEngineRtp* media = sip_ ? sip_->GetRtp() : nullptr;
    if (media == nullptr) NORV_THROW(VoipEngine, "VoipEngine is not initialized");
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::VoipEngine::GetSomeRtpDevice: Creating temporaty RTP device for voip configuration / "
           "probing";
    rtp_test_ = media->CreateSession({}, "", 0, 65535);
  }
  return rtp_test_;
}

// Has its own mutex, so it can be used whether or not mutex_ is held. With fresh set, a new record
// replaces the old one, and whoever still holds the old one keeps it unchanged.
std::shared_ptr<CallInfo> VoipEngine::GetCallInfo(bool fresh) {
  std::lock_guard<std::mutex> lock(call_info_mutex_);
  if (!call_info_ || fresh) call_info_ = std::make_shared<CallInfo>();
  return call_info_;
}

// Waits for the current call and for a re-dial that follows it. If call A fails and B takes its
// place, the wait for A returns, the gate is waited for, call_ is found to be B, and the loop goes
// round once more for B.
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
    // Comparing pointers is reliable here because call still owns the old session, so a new one
    // cannot have the same address.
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

void VoipEngine::SetMic(int32_t handle) { SetDevice(true, handle); }

void VoipEngine::SetSpeaker(int32_t handle) { SetDevice(false, handle); }

// Does nothing without a call that has a media session. An exception from the session passes
// through, which ElectDevice relies on to try the next device. Takes mutex_, so callers must not
// hold it.
void VoipEngine::SetDevice(bool microphone, int32_t handle) {
  std::shared_ptr<SipSession> call = GetCallSession();
  if (!call) return;
  std::shared_ptr<VoipEngineRtp::RtpSession> media = call->GetRtpSession();
  if (!media) return;
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << (microphone ? "norv::impl::VoipEngine::SetMic: Setting mic to device id "
                     : "norv::impl::VoipEngine::SetSpeaker: Setting speaker to device id ")
      << handle;
  if (microphone) {
    media->SetInputDevice(handle);
  } else {
    media->SetOutputDevice(handle);
  }
  // Recorded after the session accepted the device, so a failed switch leaves the earlier handle
  // in place.
  std::lock_guard<std::mutex> lock(mutex_);
  (microphone ? mic_ : speaker_) = handle;
}

// Switches devices during a call or on the temporary session, and re-applies the stored gain and
// volume. A handle of -1 leaves that device as it is; another negative mic handle stands for
// having no microphone.
void VoipEngine::SetActiveDevices(int32_t mic, int32_t speaker) {
  static const char* kName = "norv::impl::VoipEngine::SetActiveDevices: ";
  const int32_t gain = gain_;
  const int32_t volume = volume_;
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << kName << "Setting active devices to: mic=" << mic << " ; gain=" << gain << ", speaker=" << speaker
      << " ; volume=" << volume << ". Old settings were: " << " mic=" << mic_ << ", speaker=" << speaker_;
  std::shared_ptr<SipSession> call = GetCallSession();
  std::shared_ptr<VoipEngineRtp::RtpSession> media = GetSomeRtpDevice();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mic != -1) mic_ = mic;
    if (speaker != -1) speaker_ = speaker;
  }
  bool modeChanged = false;
  bool receiveOnly = false;
  if (call) {
    // Whether the call has a microphone is read before and after the input changes. The two are
    // compared because the far end must be told when audio starts or stops flowing from this side.
    // Gain is skipped when no microphone is left to apply it to.
    const bool wasReceiveOnly = media->IsReceiveOnly();
    if (mic != -1) media->SetInputDevice(mic);
    receiveOnly = media->IsReceiveOnly();
    if (!receiveOnly && gain != -1) media->SetMicGain(gain);
    if (speaker != -1) media->SetOutputDevice(speaker);
    if (volume != -1) media->SetSpeakerVolume(static_cast<unsigned>(volume));
    modeChanged = receiveOnly != wasReceiveOnly;
  } else if (media) {
    if (speaker != -1) media->SetOutputDevice(speaker);
    if (volume != -1) media->SetSpeakerVolume(static_cast<unsigned>(volume));
    // A session for probing has no use for the no-microphone choice.
    if (mic >= 0) media->SetInputDevice(mic);
    if (gain != -1) media->SetMicGain(gain);
  } else {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kName << "Strange. I should not be here. There is no call and no rtp_test_";
  }
  // Choosing devices also unmutes the call, even when only the speaker changed, and the mute
  // callback is told.
  MuteMicrophone(false);
  if (!modeChanged) return;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << kName << "Switching between mic/No mic mode. Need to renegotiate SDP" << " Current mode is "
      << (receiveOnly ? "No mic" : "Normal dual direction audio");
  // call cannot be null here, because modeChanged is set only in the branch that has a call.
  call->RenegotiateSdp();
}

// Standard exceptions are logged and not passed on, so a caller cannot tell from the outcome
// whether the file will play.
void VoipEngine::SetPlaybackPath(const std::string& path, bool loop, bool mixWithMic, int16_t fileFormat,
                                 float volumeScaling) {
  static const char* kName = "norv::impl::VoipEngine::SetPlaybackPath: ";
  std::shared_ptr<VoipEngineRtp::RtpSession> media;
  try {
    media = GetSomeRtpDevice();
  } catch (const std::exception&) {
    // No media engine to make a session with: reported below.
  }
  if (!media) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kName << "VoipEngine::SetPlaybackPath " << path << " failed. No RtpSession  ";
    return;
  }
  try {
    media->SetPlaybackPath(path, loop, mixWithMic, fileFormat, volumeScaling);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kName << "Caught exception from SetPlaybackPath: " << e.what() << " path " << path;
  }
}

std::shared_ptr<DevEventHandler> VoipEngine::MakeDevEventHandler() { return DevEventHandler::GetNewInstance(); }

// Replaces the device listener; an empty callback just removes it. If the new one cannot be set
// up, the old one still goes and the engine runs without notifications. Must be called without
// mutex_ held.
void VoipEngine::SetDeviceChangeNotifications(DevEventHandler::Callback callback) {
  std::shared_ptr<DevEventHandler> handler;
  if (callback) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::VoipEngine::SetDeviceChangeNotifications: Setting device notification callback";
    try {
      handler = MakeDevEventHandler();
      handler->SetCallback(std::move(callback));
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << "norv::impl::VoipEngine::SetDeviceChangeNotifications: Failed to set device notification handler: "
          << e.what();
      handler.reset();
    }
  }
  std::shared_ptr<DevEventHandler> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the swap happens under the lock; making the new handler and destroying the old one both
    // stay outside it.
    old = std::exchange(dev_handler_, std::move(handler));
  }
  // Dropped outside the lock: its destructor waits for its listening to end.
  old.reset();
}

void VoipEngine::OnDeviceChanged(DevEventHandler::DeviceChangeType type, const std::string& id) {
  static const char* kName = "norv::impl::VoipEngine::OnDeviceChanged: ";
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "Event type " << type << "; device is " << id;
  std::shared_ptr<VoipEngine> self = weak_from_this().lock();
  if (shutting_down_ || !self) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "We are shutting down. Ignoring this event.";
    return;
  }
  // Handed to the task thread so the listener is free again at once and dropping it does not wait
  // for a device switch. The strong pointer keeps the engine until the task has run.
  VoipEngineMgr::Instance().PostTask([self, type, id] { self->_OnDeviceChanged(type, id); });
}

// Follows a change of the default device and reports it to the call's observer. Other event types
// switch nothing and are reported with handle -1. A failed listing or a failed switch ends here
// without a report.
void VoipEngine::_OnDeviceChanged(DevEventHandler::DeviceChangeType type, const std::string& id) {
  static const char* kName = "norv::impl::VoipEngine::_OnDeviceChanged: ";
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL) << kName << "Event type " << type << "; device is " << id;
  CallQualityObserver::Device report;
  report.handle = -1;
  report.uuid = id;
  report.status = 2;
  std::shared_ptr<SipSession> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested again because a shutdown may have begun after the task was posted. The lock is
    // released before the listing and SetDevice, which take it themselves.
    if (shutting_down_) {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "We are shutting down. Ignoring this event.";
      return;
    }
    call = call_;
  }
  if (!call) return;
  std::shared_ptr<CallQualityObserver> observer = call->GetCallQualityObserver();
  if (type == DevEventHandler::NEW_DEFAULT_MIC || type == DevEventHandler::NEW_DEFAULT_SPK) {
    const bool microphone = type == DevEventHandler::NEW_DEFAULT_MIC;
    // Here and in ElectDevice, type is 1 for a microphone and 2 for a speaker. Status is 2 for
    // events from the listener and 1 for a replacement chosen after a loss.
    report.type = microphone ? 1 : 2;
    try {
      VoipEngineRtp::DeviceList devices;
      if (microphone) {
        EnumMicrophones(devices);
      } else {
        EnumSpeakers(devices);
      }
      // An id that is not in the list gives -1: no switch is made, but the observer is still told.
      report.handle = FindDevice(devices, id, &report.name);
    } catch (const std::exception& e) {
      // The device list could not be read: nothing to switch to, nothing to tell.
      NORV_LOG(norv::log::WARN, norv::log::GENERAL) << kName << "Failed to list the devices: " << e.what();
      return;
    }
    // A call the user left without a microphone keeps it so: taking one here
    // would end that choice without the re-INVITE that offers it.
    std::shared_ptr<VoipEngineRtp::RtpSession> media = microphone ? call->GetRtpSession() : nullptr;
    if (report.handle != -1 && media && media->IsReceiveOnly()) {
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kName << "The call has no microphone by choice: not switching to " << report.handle;
    } else if (report.handle != -1) {
      try {
        SetDevice(microphone, report.handle);
      } catch (...) {
        NORV_LOG(norv::log::WARN, norv::log::GENERAL)
            << kName << (microphone ? "Failed to change mic device to " : "Failed to change speaker device to ")
            << report.handle;
        return;
      }
    }
  }
  if (!observer) return;
  try {
    observer->OnDeviceChanges(report);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "Caught exception from OnDeviceChanges: " << e.what();
  } catch (...) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "***Caught UNKNOWN exception from OnDeviceChanges!";
  }
}

void VoipEngine::OnMicUnplugged() { ElectDevice(true); }

void VoipEngine::OnSpeakerUnplugged() { ElectDevice(false); }

// Tries the listed devices in order and keeps the first one the session accepts. With handles -1,
// 3 and 5, where 3 throws, -1 is skipped and 5 is used. If none is left the call is hung up.
void VoipEngine::ElectDevice(bool microphone) {
  const char* name = microphone ? "norv::impl::VoipEngine::OnMicUnplugged: "
                                : "norv::impl::VoipEngine::OnSpeakerUnplugged: ";
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << name
      << (microphone ? "Mic is unplugged. Will try to elect a new one"
                     : "Speakeer is unplugged. Will try to elect a new one");
  {
    // A loss reported as the call ended has no call left to mend or end.
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutting_down_ || !call_) {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << name << "No call. Ignoring the lost device.";
      return;
    }
  }
  VoipEngineRtp::DeviceList devices;
  try {
    if (microphone) {
      EnumMicrophones(devices);
    } else {
      EnumSpeakers(devices);
    }
  } catch (const std::exception& e) {
    // Goes on after a failed listing: with no device in the list the loop is skipped and the call
    // ends as for a lost device.
    NORV_LOG(norv::log::WARN, norv::log::GENERAL) << name << "Failed to list the devices: " << e.what();
  }
  for (const VoipEngineRtp::Device& device : devices) {
    if (device.handle == -1) continue;
    try {
      SetDevice(microphone, device.handle);
    } catch (...) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << name << (microphone ? "Failed to change mic device to " : "Failed to change speaker device to ")
          << device.handle;
      continue;
    }
    // The switch has already succeeded, so an exception while telling the observer is only logged.
    // It must not lead on to another device or to the hangup below.
    try {
      if (std::shared_ptr<CallQualityObserver> observer = GetCallQualityObserver()) {
        CallQualityObserver::Device report;
        report.handle = device.handle;
        report.name = device.name;
        report.uuid = device.uuid;
        report.type = microphone ? 1 : 2;
        report.status = 1;
        observer->OnDeviceChanges(report);
      }
    } catch (const std::bad_weak_ptr&) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL) << name << "bad_weak_ptr Exception";
    } catch (...) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL) << name << "Unknown Exception";
    }
    return;
  }
  std::shared_ptr<VoipEngine> self = shared_from_this();
  const std::string reason =
      microphone ? "Fatal audio error (Lost Microphone)" : "Fatal audio error (Lost Speaker)";
  // Posted so that the election returns before the wait for the call's end begins. The task owns
  // the engine through self until Hangup is done.
  VoipEngineMgr::Instance().PostTask([self, reason] { self->Hangup(AUDIO_DEVICE_LOST, reason); });
}

// Returns the handle of the first device whose uuid matches exactly, case included. Without a
// match it returns -1 and leaves name untouched; name may be null.
int32_t VoipEngine::FindDevice(const VoipEngineRtp::DeviceList& devices, const std::string& uuid,
                               std::string* name) {
  for (const VoipEngineRtp::Device& device : devices) {
    if (device.uuid != uuid) continue;
    if (name) *name = device.name;
    return device.handle;
  }
  return -1;
}

void VoipEngine::LogAllNetworkInterfaces() {
  const auto listed = plat::sys::Ipv4Interfaces();
  // The result holds either an error number or the list. Returning on the error makes the std::get
  // below certain to find the list.
  if (const int* error = std::get_if<int>(&listed)) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::VoipEngine::LogAllNetworkInterfaces: Failed to list the interfaces. Error " << *error;
    return;
  }
  const auto& interfaces = std::get<std::vector<plat::sys::Ipv4If>>(listed);
  // All interfaces are gathered into one text and logged as a single entry, so lines from other
  // threads cannot fall between them.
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
