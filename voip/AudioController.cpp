#include "voip/AudioController.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include "controller/ActionRequest.h"
#include "controller/TagReader.h"
#include "controller/UiRedact.h"
#include "log/Log.h"
#include "platform/Fs.h"
#include "transport/GetClientTransport.h"
#include "utilities/ThreadPool.h"
#include "voip/SsVoip.h"
#include "voip/VoipEngineMgr.h"

using norv::log::GENERAL;

namespace {

const char kVoipFailed[] = "<norv><res><type>ERR_NORMAL</type><id>VOIP_FAILED</id><action></action></res></norv>\n";

std::string CommandReply(const std::string& id, const std::string& param) {
  return "<norv><res><type>COMMAND</type><id>" + id + "</id><action></action><param>" + param +
         "</param></res></norv>\n";
}

std::string Device(const norv::impl::VoipEngineRtp::Device& device) {
  return " <device><handle>" + std::to_string(device.handle) + "</handle><name>" + EscapeForUi(device.name) +
         "</name><uuid>" + EscapeForUi(device.uuid) + "</uuid></device>";
}

// Runs a handler's body; a failure is logged as prefix + its text at level,
// then answered by failed. Nothing leaves the task.
template <typename Body, typename Failed>
void Guarded(int level, const char* prefix, Body body, Failed failed) {
  try {
    body();
    return;
  } catch (const std::exception& e) {
    LogAtLevel(level, "%s%s", prefix, e.what());
  } catch (...) {
    LogAtLevel(level, "%s%s", prefix, "unknown exception");
  }
  failed();
}

// Clears the flag however the scope ends.
class ClearOnExit {
 public:
  explicit ClearOnExit(std::atomic<bool>& flag) : flag_(flag) {}
  ~ClearOnExit() { flag_.store(false); }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

AudioController::audio_params AudioController::audio_params::Read(const std::string& param) {
  audio_params p;
  if (param.empty()) return p;
  TryGetTagContent(param, "error", p.error);
  TryGetTagContent(param, "uri", p.uri);
  TryGetTagContent(param, "tls_uri", p.tls_uri);
  TryGetTagContent(param, "auth_token", p.auth_token);
  TryGetTagContent(param, "name", p.name);
  TryGetTagContent(param, "handle", p.handle);
  TryGetTagContent(param, "voipProxyUri", p.voipProxyUri);
  TryGetTagContent(param, "voipProxyTlsUri", p.voipProxyTlsUri);
  std::string microphone;
  TryGetTagContent(param, "microphone", microphone);
  if (!microphone.empty()) {
    TryGetTagContent(microphone, "handle", p.mic_handle);
    TryGetTagContent(microphone, "gain", p.mic_gain);
  } else {
    TryGetTagContent(param, "gain", p.mic_gain);
  }
  std::string loudspeaker;
  TryGetTagContent(param, "loudspeaker", loudspeaker);
  if (!loudspeaker.empty()) {
    TryGetTagContent(loudspeaker, "handle", p.speaker_handle);
    TryGetTagContent(loudspeaker, "volume", p.speaker_volume);
  } else {
    TryGetTagContent(param, "volume", p.speaker_volume);
  }
  TryGetTagContent(param, "uri", p.echo_host);
  TryGetTagContent(param, "ports", p.echo_ports);
  return p;
}

AudioController::AudioController() : sequencer_(ThreadPool::Instance()) {
  static const std::string name = "audio_controller";
  static const std::string version = "1.0.1";
  LogDebug("Controller[%s] version[%s] : created", name.c_str(), version.c_str());
}

AudioController::~AudioController() {
  StopVolumeNotifications();
  LogInfo("~AudioController");
}

int32_t AudioController::ToInt(const std::string& text) {
  std::string::size_type at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) NORV_THROW(AudioController, "Not a number: \"" + text + "\"");
  int64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') NORV_THROW(AudioController, "Not a number: \"" + text + "\"");
    value = value * 10 + (c - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
      NORV_THROW(AudioController, "Number out of range: \"" + text + "\"");
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) NORV_THROW(AudioController, "Number out of range: \"" + text + "\"");
  return static_cast<int32_t>(value);
}

std::string AudioController::TestSoundPath() { return plat::fs::ModuleDir() + "/testaudio.wav"; }

template <typename Handler, typename... Args>
void AudioController::Post(Handler handler, Args... args) {
  std::shared_ptr<AudioController> self = shared_from_this();
  sequencer_.Post([self, handler, args...] { (self.get()->*handler)(args...); });
}

bool AudioController::ProcessCommand(const ActionRequest* request, int connectionId) {
  if (request == nullptr) return false;
  const audio_params params = audio_params::Read(request->m_param);
  const std::string& type = request->m_type;
  const std::string& id = request->m_id;
  if (type == "COMMAND") {
    if (id == "STOP_VOIP_CALL") {
      Post(&AudioController::OnStopVoipCall);
    } else if (id == "VOIP_MUTE_MIC") {
      Post(&AudioController::OnMuteMic, true, id, connectionId);
    } else if (id == "VOIP_UNMUTE_MIC") {
      Post(&AudioController::OnMuteMic, false, id, connectionId);
    } else if (id == "VOIP_MUTE_SPEAKER") {
      Post(&AudioController::OnMuteSpeaker, true, id, connectionId);
    } else if (id == "VOIP_UNMUTE_SPEAKER") {
      Post(&AudioController::OnMuteSpeaker, false, id, connectionId);
    } else if (id == "VOIP_SET_MIC_GAIN") {
      Post(&AudioController::OnSetMicGain, params.mic_gain, id, connectionId);
    } else if (id == "VOIP_SET_SPEAKER_VOLUME") {
      Post(&AudioController::OnSetSpeakerVolume, params.speaker_volume, id, connectionId);
    } else if (id == "VOIP_SET_MIC") {
      Post(&AudioController::OnSetMicDevice, params.handle, id, connectionId);
    } else if (id == "VOIP_SET_SPEAKER") {
      Post(&AudioController::OnSetSpeakerDevice, params.handle, id, connectionId);
    } else if (id == "VOIP_TOGGLE_SPEAKERPHONE") {
      // The web UI reads the flag back at once; the engine follows in turn.
      speakerphone_.store(!speakerphone_.load());
      Post(&AudioController::OnToggleSpeakerphone);
    } else if (id == "START_TEST_SPEAKERS") {
      Post(&AudioController::OnStartTestSpeakers, params, connectionId);
    } else if (id == "STOP_TEST_SPEAKERS") {
      Post(&AudioController::OnStopTestSpeakers, connectionId);
    } else if (id == "VOIP_WIZARD_CLOSED") {
      Post(&AudioController::OnVoipWizardClosed);
    } else if (id == "VOIP_STATE") {
      Post(&AudioController::SendVoipState);
    } else {
      return false;
    }
    return true;
  }
  if (type == "QUERY_CAPABILITIES") {
    LogDebug("[audio_controller] Processing QUERY_CAPABILITIES for %s", id.c_str());
    if (id == "SIP_VOIP") {
      Post(&AudioController::OnQueryCapabilitiesSipVoip, connectionId);
      return true;
    }
    LogTrace(" [audio_controller] Unrecognized request: QUERY_CAPABILITIES %s", id.c_str());
    return false;
  }
  return false;
}

bool AudioController::HandleRequest(const std::string& message) {
  try {
    const ActionRequest request(message);
    if (!ProcessCommand(&request, -1)) return false;
    LogDebug("AudioController processed %s", request.m_id.c_str());
    return true;
  } catch (const std::exception& e) {
    LogWarning("AudioController::HandleRequest: %s", e.what());
    return false;
  }
}

void AudioController::SetUiSender(UiSender sender) {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  ui_sender_ = std::move(sender);
}

void AudioController::SetRemoteLog(RemoteLog log) {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  remote_log_ = std::move(log);
}

void AudioController::SendMessageToFlash(const std::string& text, int connectionId) {
  UiSender sender;
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    sender = ui_sender_;
  }
  if (!sender) {
    NORV_LOG(norv::log::NOTICE, GENERAL)
        << "AudioController::SendMessageToFlash: No flash-sender. Message to flash NOT sent: " << RedactUiText(text)
        << " on connection " << connectionId;
    return;
  }
  NORV_LOG(norv::log::TRACE1, GENERAL) << "AudioController::SendMessageToFlash: Message to Flash: "
                                       << RedactUiText(text) << " on connection " << connectionId;
  sender(text, connectionId);
}

void AudioController::SendCommandFailed(const std::string& details, int connectionId) {
  SendMessageToFlash("<norv><res><type>ERR_NORMAL</type><id>COMMAND_FAILED</id><action></action></res><details>" +
                         EscapeForUi(details) + "</details></norv>\n",
                     connectionId);
}

std::shared_ptr<norv::SsVoip> AudioController::GetVoip() {
  std::lock_guard<std::mutex> lock(voip_mutex_);
  return voip_;
}

std::string AudioController::GetAccessKey() {
  std::lock_guard<std::mutex> lock(access_key_mutex_);
  return access_key_;
}

void AudioController::SetAccessKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(access_key_mutex_);
  access_key_ = key;
}

std::string AudioController::GetCallId() {
  std::lock_guard<std::mutex> lock(call_id_mutex_);
  return call_id_;
}

void AudioController::OnMuteMic(bool mute, const std::string& id, int connectionId) {
  const std::shared_ptr<norv::SsVoip> voip = GetVoip();
  if (!voip) return SendCommandFailed(id, connectionId);
  // The engine reports the new state through its mute callback.
  Guarded(
      norv::log::ERROR, "Failed to mute mic: ", [&] { voip->MuteMicrophone(mute); },
      [&] { SendCommandFailed(id, connectionId); });
}

void AudioController::OnMuteSpeaker(bool mute, const std::string& id, int connectionId) {
  const std::shared_ptr<norv::SsVoip> voip = GetVoip();
  if (!voip) return SendCommandFailed(id, connectionId);
  Guarded(
      norv::log::ERROR, "Failed to mute speaker: ",
      [&] {
        voip->MuteLoudspeaker(mute);
        SetSpeakerMuted(mute);
        SendMessageToFlash(CommandReply(mute ? "VOIP_SPEAKER_MUTED" : "VOIP_SPEAKER_UNMUTED", ""), connectionId);
      },
      [&] { SendCommandFailed(id, connectionId); });
}

void AudioController::OnSetMicDevice(const std::string& handle, const std::string& id, int connectionId) {
  SetDevice(true, handle, id, connectionId);
}

void AudioController::OnSetSpeakerDevice(const std::string& handle, const std::string& id, int connectionId) {
  SetDevice(false, handle, id, connectionId);
}

void AudioController::SetDevice(bool microphone, const std::string& handle, const std::string& id,
                                int connectionId) {
  const std::shared_ptr<norv::SsVoip> voip = GetVoip();
  if (!voip) {
    LogWarning("%s", microphone ? "OnSetMicDevice called but voip object is 0. Do not tell anything to Flash"
                                : "OnSetSpeakerDevice called but voip object is 0. Do not tell anything to Flash ");
    return;
  }
  Guarded(
      norv::log::ERROR, microphone ? "Failed to set mic: " : "Failed to set speaker: ",
      [&] {
        // The answer carries the device the engine had before the choice.
        int32_t current = -1;
        int32_t level = 50;
        if (microphone) {
          voip->GetDefaultMicrophone(current, level);
        } else {
          voip->GetDefaultSpeaker(current, level);
        }
        const int32_t chosen = ToInt(handle);
        voip->SetActiveDevices(microphone ? chosen : -1, microphone ? -1 : chosen);
        const std::string device = microphone ? "microphone" : "loudspeaker";
        const std::string levelName = microphone ? "gain" : "volume";
        SendMessageToFlash(CommandReply(microphone ? "VOIP_MIC_SET" : "VOIP_SPEAKER_SET",
                                        "<" + device + "><handle>" + std::to_string(current) + "</handle><" +
                                            levelName + ">" + std::to_string(level) + "</" + levelName + "></" +
                                            device + ">"),
                           connectionId);
      },
      [&] { SendCommandFailed(id, connectionId); });
}

void AudioController::OnSetMicGain(const std::string& gain, const std::string& id, int connectionId) {
  SetLevel(true, gain, id, connectionId);
}

void AudioController::OnSetSpeakerVolume(const std::string& volume, const std::string& id, int connectionId) {
  SetLevel(false, volume, id, connectionId);
}

void AudioController::SetLevel(bool microphone, const std::string& level, const std::string& id,
                               int connectionId) {
  const std::shared_ptr<norv::SsVoip> voip = GetVoip();
  if (!voip) return SendCommandFailed(id, connectionId);
  Guarded(
      norv::log::ERROR, microphone ? "Failed to set mic gain: " : "Failed to set speaker volume: ",
      [&] {
        if (microphone) {
          voip->SetMicGain(ToInt(level));
        } else {
          LogTrace("Setting audio-volume to %s percent.", level.c_str());
          voip->SetSpeakerVolume(ToInt(level));
        }
        // The text passed the strict check: digits and a sign only.
        const std::string name = microphone ? "gain" : "volume";
        SendMessageToFlash(CommandReply(microphone ? "VOIP_MIC_GAIN_SET" : "VOIP_SPEAKER_VOLUME_SET",
                                        "<" + name + ">" + EscapeForUi(level) + "</" + name + ">"),
                           connectionId);
      },
      [&] { SendCommandFailed(id, connectionId); });
}

void AudioController::OnToggleSpeakerphone() {
  const std::shared_ptr<norv::SsVoip> voip = GetVoip();
  if (!voip) return;
  Guarded(
      norv::log::ERROR, "Failed to toggle speakerphone: ", [&] { voip->ToggleSpeakerphone(); }, [] {});
}

void AudioController::OnStartTestSpeakers(const audio_params& params, int connectionId) {
  Guarded(
      norv::log::ERROR, "Caught exception while setting up VoIP: ",
      [&] {
        const std::shared_ptr<norv::SsVoip> voip = InitVoip();
        if (!voip) NORV_THROW(AudioController, "No VoIP engine");
        const int32_t speaker = ToInt(params.speaker_handle);
        voip->StartPlayingFile(TestSoundPath(), 0, speaker, 50, 50);
        SendMessageToFlash(CommandReply("TEST_SPEAKERS_STARTED", "<volume>50</volume>"), connectionId);
      },
      [&] { SendCommandFailed("START_TEST_SPEAKERS", connectionId); });
}

void AudioController::OnStopTestSpeakers(int connectionId) {
  const std::shared_ptr<norv::SsVoip> voip = GetVoip();
  if (!voip) return SendCommandFailed("STOP_TEST_SPEAKERS", connectionId);
  Guarded(
      norv::log::WARN, "Caught exception while setting up VoIP: ",
      [&] {
        voip->StopPlayingFile();
        SendMessageToFlash(CommandReply("TEST_SPEAKERS_STOPPED", ""), connectionId);
      },
      [&] { SendCommandFailed("STOP_TEST_SPEAKERS", connectionId); });
}

void AudioController::OnVoipWizardClosed() {
  LogDebug("AudioController::OnVoipWizardClosed() - Do nothing");
  Guarded(
      norv::log::ERROR, "OnVoipWizardClosed caught exception ", [&] { StopVolumeNotifications(); }, [] {});
}

void AudioController::SendVoipState() {
  // To the controlling connection whoever asked: the state is the meeting's.
  SendMessageToFlash("<norv><res><type>COMMAND</type><id>VOIP_STATE</id><param>" + VoipBlock() +
                         "</param></res></norv>\n",
                     -1);
}

void AudioController::OnQueryCapabilitiesSipVoip(int connectionId) {
  LogTrace("In AudioController::OnQueryCapabilitiesSipVoip()");
  if (query_pending_.exchange(true)) {
    LogWarning("There is pending voip query capabilities command so skip this one");
    return;
  }
  const ClearOnExit clear(query_pending_);
  const std::shared_ptr<norv::SsVoip> voip = InitVoip();
  if (!voip) return SendMessageToFlash(kVoipFailed, connectionId);
  SendQueryCapabilitiesReply(voip, connectionId, -1, -1);
}

void AudioController::SendQueryCapabilitiesReply(const std::shared_ptr<norv::SsVoip>& voip, int connectionId,
                                                 int32_t micHandle, int32_t speakerHandle) {
  try {
    std::string text = "<norv><res><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param><implementation>" +
                       EscapeForUi(voip->GetName()) + "</implementation><loudspeakers>";
    norv::impl::VoipEngineRtp::DeviceList speakers;
    voip->EnumSpeakers(speakers);
    for (const auto& device : speakers) text += Device(device);
    text += "</loudspeakers><microphones>";
    norv::impl::VoipEngineRtp::DeviceList microphones;
    voip->EnumMicrophones(microphones);
    for (const auto& device : microphones) text += Device(device);
    text += "</microphones>";
    int32_t handle = -1;
    int32_t level = 50;
    voip->GetDefaultSpeaker(handle, level);
    if (speakerHandle != -1) handle = speakerHandle;
    text += "<default_loudspeaker><handle>" + std::to_string(handle) + "</handle><volume>" + std::to_string(level) +
            "</volume></default_loudspeaker>";
    handle = -1;
    level = 50;
    voip->GetDefaultMicrophone(handle, level);
    if (micHandle != -1) handle = micHandle;
    text += "<default_microphone><handle>" + std::to_string(handle) + "</handle><gain>" + std::to_string(level) +
            "</gain></default_microphone>";
    text += "</param></res></norv>\n";
    NORV_LOG(norv::log::TRACE1, GENERAL) << "Sending audio info to Flash: \"" << text << "\".";
    SendMessageToFlash(text, connectionId);
  } catch (const std::exception& e) {
    LogError("Failed to enumerate audio: %s", e.what());
    SendMessageToFlash(kVoipFailed, connectionId);
  } catch (...) {
    LogError("Failed to enumerate audio");
    SendMessageToFlash(kVoipFailed, connectionId);
  }
}

void AudioController::OnStopVoipCall() { StopVoip(); }

std::shared_ptr<norv::SsVoip> AudioController::InitVoip() {
  if (std::shared_ptr<norv::SsVoip> voip = GetVoip()) return voip;
  try {
    std::shared_ptr<norv::SsVoip> voip = norv::impl::VoipEngineMgr::CreateVoipEngineAsync();
    voip->Init();
    return SetVoip(std::move(voip));
  } catch (const std::exception& e) {
    LogError("Failed to initialize VoIP: %s", e.what());
  } catch (...) {
    LogError("Failed to initialize VoIP: %s", "unknown exception");
  }
  return SetVoip(nullptr);
}

std::shared_ptr<norv::SsVoip> AudioController::SetVoip(std::shared_ptr<norv::SsVoip> voip) {
  std::lock_guard<std::mutex> lock(voip_mutex_);
  voip_ = std::move(voip);
  if (!voip_) SetAccessKey(std::string());
  return voip_;
}

void AudioController::StopVoip() {
  LogDebug("AudioController::StopVoip()");
  StopVolumeNotifications();
  SetSpeakerMuted(false);
  SetMicMuted(false);
  HangupVoip();
  SetVoip(nullptr);
  LogDebug("AudioController::StopVoip() - ended");
}

void AudioController::HangupVoip() {
  const std::shared_ptr<norv::SsVoip> voip = GetVoip();
  if (!voip) return;
  try {
    voip->Hangup(0, std::string());
    voip->WaitForHangup();
  } catch (const std::exception& e) {
    LogWarning("Caught exception while hanging up VoIP: %s", e.what());
  } catch (...) {
    LogWarning("Caught unknown exception while destroing VoIP");
  }
}

void AudioController::StopVolumeNotifications() {
  // No level timer runs yet: the audio-level notifications start none.
  LogDebug("Stopping VoIP volume notifications");
  LogDebug("Stopping VoIP volume notifications nothing to do.");
}

void AudioController::OnClose(bool resetTransport) {
  Post(&AudioController::StopVoip);
  if (resetTransport) ResetTransport();
}

void AudioController::Stop() { Post(&AudioController::StopVoip); }

void AudioController::ResetTransport() { Post(&AudioController::ResetNorvTransportImpl); }

void AudioController::ResetNorvTransportImpl() {
  LogInfo("AudioController::ResetNorvTransportImpl()");
  norv::transport::ResetClientTransport();
}
