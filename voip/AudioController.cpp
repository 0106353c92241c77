/*
 * Carries out the web UI's audio commands on a VoIP engine and reports the engine's events back as
 * messages. ProcessCommand reads a request and posts most handlers to sequencer_; a handler takes
 * the engine from GetVoip or InitVoip and answers through SendMessageToFlash. The engine lives in
 * voip_ from the first call, sound test or capability query until StopVoip or a failed start lets
 * it go. Its callbacks and the level timers hold weak pointers and reach the controller through
 * IfAlive. The controller must be owned by a shared_ptr before a command is processed, since Post
 * uses shared_from_this.
 */
#include "voip/AudioController.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "controller/ActionRequest.h"
#include "controller/TagReader.h"
#include "controller/UiConnectionId.h"
#include "controller/UiRedact.h"
#include "log/Log.h"
#include "app/EnvironmentFunctions.h"
#include "app/ProgramVersion.h"
#include "platform/Fs.h"
#include "platform/ProxyEnvironment.h"
#include "transport/ClientTransport.h"
#include "transport/GetClientTransport.h"
#include "transport/ProbeParameters.h"
#include "utilities/GenericTimer.h"
#include "utilities/StringUtils.h"
#include "utilities/ThreadPool.h"
#include "vnc_server/RfbLimiter.h"
#include "voip/CallInfo.h"
#include "voip/SipImpl.h"
#include "voip/SsVoip.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

using norv::log::GENERAL;

namespace {

using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineSettings;

const char kVoipFailed[] = "<norv><res><type>ERR_NORMAL</type><id>VOIP_FAILED</id><action></action></res></norv>\n";
// The web UI knows this one without its line feed.
const char kInvalidMsg[] = "<norv><res><type>ERR_NORMAL</type><id>INVALID_MSG</id><action></action></res></norv>";
const int kDefaultLevelPeriodMs = 1000;

// Both texts go in as they are, since param may hold elements of its own. Callers must escape
// whatever came from outside before they pass it.
std::string CommandReply(const std::string& id, const std::string& param) {
  return "<norv><res><type>COMMAND</type><id>" + id + "</id><action></action><param>" + param +
         "</param></res></norv>\n";
}

std::string DeviceElement(const norv::impl::VoipEngineRtp::Device& device) {
  return " <device><handle>" + std::to_string(device.handle) + "</handle><name>" + EscapeForUi(device.name) +
         "</name><uuid>" + EscapeForUi(device.uuid) + "</uuid></device>";
}

// Runs a handler's body; a failure is logged as prefix + its text at level,
// then answered by failed. Nothing leaves the task.
template <typename Body, typename Failed>
void Guarded(int level, const char* prefix, Body body, Failed failed) {
  try {
    body();
    // Leaves here on success, so failed runs only after body has thrown.
    return;
  } catch (const std::exception& e) {
    LogAtLevel(level, "%s%s", prefix, e.what());
  } catch (...) {
    LogAtLevel(level, "%s%s", prefix, "unknown exception");
  }
  failed();
}

// Takes 0 to 65535. ToInt has already refused text that is not a plain number, so "5060" gives
// 5060, while "70000" passes ToInt and is refused here.
uint16_t ToPort(const std::string& text) {
  const int32_t value = AudioController::ToInt(text);
  if (value < 0 || value > 0xFFFF) NORV_THROW(AudioController, "Not a port: \"" + text + "\"");
  return static_cast<uint16_t>(value);
}

// An empty text becomes -1 instead of a throw, so a call can be placed when the page names no
// device or level: "" gives -1 and "40" gives 40. Other text must still pass ToInt.
int32_t ToIntOrUnset(const std::string& text) { return text.empty() ? -1 : AudioController::ToInt(text); }

// A transport server the web UI names as host:port, taken only when the ini
// file set no address. Exactly one colon: a text with more, or an empty host,
// leaves the settings as they are.
void TakeTransportServer(const std::string& uri, std::string VoipEngineSettings::*address,
                         uint16_t VoipEngineSettings::*port, const char* addressName, const char* portName,
                         const char* uriName) {
  // The pointers to members let one function fill either the plain or the TLS pair of settings. An
  // address already present wins, whether it came from the ini file or from an earlier call's
  // page.
  VoipEngineConfig& config = VoipEngineConfig::Instance();
  if (uri.empty() || !config.Get(address).empty()) return;
  std::vector<std::string> parts;
  SplitAtChar(parts, uri, ':');
  if (parts.size() != 2 || parts[0].empty()) {
    LogError("Voip Configuration error %s is %s", uriName, uri.c_str());
    return;
  }
  try {
    // Converted before the update, so a bad port throws while the settings are still untouched.
    const uint16_t number = ToPort(parts[1]);
    config.Update([&](VoipEngineSettings& s) {
      s.*address = parts[0];
      s.*port = number;
    });
    LogInfo("Voip Configuration %s %s   %s %d", addressName, parts[0].c_str(), portName, number);
  } catch (const std::exception& e) {
    LogError("Failed to set %s: %s", portName, e.what());
    // Address and port are cleared together, so no address is left standing without its port.
    config.Update([&](VoipEngineSettings& s) {
      (s.*address).clear();
      s.*port = 0;
    });
  }
}

// Nothing is escaped here: the callers in this class pass numbers and transport names.
std::string QualityParam(const std::string& element, const std::string& value) {
  return "<" + element + ">" + value + "</" + element + ">";
}

// Clears the flag however the scope ends.
class ClearOnExit {
 public:
  // Holds only a reference, so the flag must outlive the guard.
  explicit ClearOnExit(std::atomic<bool>& flag) : flag_(flag) {}
  ~ClearOnExit() { flag_.store(false); }
  // A copy would clear the flag a second time, perhaps while another task had already set it
  // again.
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
  // Device and level may come nested in a microphone element, as for a call, or the gain may stand
  // alone at the top level, as for a gain command. The nested form wins, and without it no
  // microphone handle is read. The loudspeaker below follows the same rule.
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
  // The same uri element is read a second time: one struct serves both the call, where it is the
  // SIP address, and the proxy information, where it is the host to probe.
  TryGetTagContent(param, "uri", p.echo_host);
  TryGetTagContent(param, "ports", p.echo_ports);
  return p;
}

AudioController::AudioController() : sequencer_(ThreadPool::Instance()) {
  static const std::string name = "audio_controller";
  static const std::string version = "1.0.1";
  LogDebug("Controller[%s] version[%s] : created", name.c_str(), version.c_str());
}

// Called directly and not posted, because shared_from_this no longer works once the last owner is
// gone. The timers hold weak pointers only, so a running one does not keep the controller from
// getting here.
AudioController::~AudioController() {
  StopVolumeNotifications();
  LogInfo("~AudioController");
}

// Strict on purpose of its callers: the whole text must be decimal digits with at most one leading
// sign. An empty text, a lone sign, a space or a trailing letter throws, so "12px" is refused and
// not read as 12.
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
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is. The
    // limit is one above the largest int32 because "-2147483648" needs that magnitude; the same
    // digits without the minus pass here and are refused after the loop.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
      NORV_THROW(AudioController, "Number out of range: \"" + text + "\"");
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) NORV_THROW(AudioController, "Number out of range: \"" + text + "\"");
  return static_cast<int32_t>(value);
}

std::string AudioController::TestSoundPath() { return plat::fs::ModuleDir() + "/testaudio.wav"; }

// The arguments are copied into the task, since the handler runs after the caller's own objects
// may be gone, even where it takes them by reference. The shared pointer to the controller keeps
// it alive until the task has run.
template <typename Handler, typename... Args>
void AudioController::Post(Handler handler, Args... args) {
  std::shared_ptr<AudioController> self = shared_from_this();
  sequencer_.Post([self, handler, args...] { (self.get()->*handler)(args...); });
}

// True means that the request was recognized, not that it worked: the outcome reaches the page
// later as a message. The parameters are read out before anything is posted, so the tasks do not
// depend on the caller's request object.
bool AudioController::ProcessCommand(const ActionRequest* request, int connectionId) {
  if (request == nullptr) return false;
  const audio_params params = audio_params::Read(request->m_param);
  const std::string& type = request->m_type;
  const std::string& id = request->m_id;
  if (type == "COMMAND") {
    if (id == "START_VOIP_CALL") {
      Post(&AudioController::OnStartVoipCall, params, connectionId);
    } else if (id == "STOP_VOIP_CALL") {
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
    } else if (id == "VOIP_AUDIO_LEVEL_NOTIFICATIONS") {
      // Runs at once on the calling thread, unlike its neighbours. OnUiConnectionClosed relies on
      // this: a close and the start that follows it on the same thread keep their order, which a
      // posted start would lose.
      OnVoipAudioLevelNotifications(request->m_param, request->m_timer, connectionId);
    } else if (id == "VOIP_PROXY_INFO") {
      Post(&AudioController::OnProxyInfo, params, connectionId);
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
  // The same information is accepted as an INFO message and as a COMMAND, with the same handler
  // behind both.
  if (type == "INFO" && id == "VOIP_PROXY_INFO") {
    Post(&AudioController::OnProxyInfo, params, connectionId);
    return true;
  }
  return false;
}

// For messages that name no connection: replies go out with -1. A text that cannot be parsed is
// logged and answered with false, so no exception reaches the caller.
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

void AudioController::SendMessageToFlash(const std::string& text, int connectionId, bool quiet) {
  // The sender is copied under the lock and called after it. Called under the lock, a sender that
  // came back into this class to send or to set a sender would block on the mutex it already
  // holds.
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
  // Quiet leaves out the trace line only; the message is sent all the same.
  if (!quiet) {
    NORV_LOG(norv::log::TRACE1, GENERAL) << "AudioController::SendMessageToFlash: Message to Flash: "
                                         << RedactUiText(text) << " on connection " << connectionId;
  }
  sender(text, connectionId);
}

void AudioController::SendCommandFailed(const std::string& details, int connectionId) {
  SendMessageToFlash("<norv><res><type>ERR_NORMAL</type><id>COMMAND_FAILED</id><action></action></res><details>" +
                         EscapeForUi(details) + "</details></norv>\n",
                     connectionId);
}

// Hands out a shared pointer of the caller's own, so the engine stays alive through a handler even
// if voip_ is let go meanwhile. Null when there is no engine, which each caller must check.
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
        // Set only after the engine has taken the change: if it throws, the flag keeps its old
        // value and the page hears of a failure. Unlike for the microphone, the page is told from
        // here and not from an engine callback.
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
        // This level and the handle of -1 are what the answer shows if the engine leaves them
        // unchanged.
        int32_t level = 50;
        if (microphone) {
          voip->GetDefaultMicrophone(current, level);
        } else {
          voip->GetDefaultSpeaker(current, level);
        }
        // Converted before the engine is told to switch, so a handle that is not a number ends in
        // the failure answer with the devices as they were.
        const int32_t chosen = ToInt(handle);
        // One call covers both devices, and -1 fills the place of the one not chosen: handle "3"
        // gives 3 and -1 for a microphone, -1 and 3 for a speaker.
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
          // A text that is not a number throws before the engine is called, so no level changes
          // and the page gets the failure answer.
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

// ProcessCommand has already flipped the flag the web UI reads. A missing engine or a failure
// therefore gets no answer to the page; a failure is logged.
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
        // Makes an engine if none exists, so speakers can be tested before the first call. The
        // engine stays afterwards, and StartVoip stops the test and uses it again.
        const std::shared_ptr<norv::SsVoip> voip = InitVoip();
        if (!voip) NORV_THROW(AudioController, "No VoIP engine");
        // A speaker must be named here: an empty handle throws, where a call would take it as -1.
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
  // Stops the level notifications of every connection, not only those of the page whose wizard was
  // closed.
  Guarded(
      norv::log::ERROR, "OnVoipWizardClosed caught exception ", [&] { StopVolumeNotifications(); }, [] {});
}

void AudioController::SendVoipState() {
  // To every page whoever asked: the state is the meeting's, and the page
  // that asked must have its answer even while another one shares.
  SendMessageToFlash("<norv><res><type>COMMAND</type><id>VOIP_STATE</id><param>" + VoipBlock() +
                         "</param></res></norv>\n",
                     kEveryUiConnection);
}

void AudioController::OnQueryCapabilitiesSipVoip(int connectionId) {
  LogTrace("In AudioController::OnQueryCapabilitiesSipVoip()");
  // The exchange tests and claims the flag in one step, so two queries cannot both see it free.
  // The later one is dropped without an answer of its own.
  if (query_pending_.exchange(true)) {
    LogWarning("There is pending voip query capabilities command so skip this one");
    return;
  }
  // Made only after the flag was claimed: made earlier, it would let a skipped query clear the
  // flag of the one still running. From here on each way out frees the flag, an exception
  // included.
  const ClearOnExit clear(query_pending_);
  const std::shared_ptr<norv::SsVoip> voip = InitVoip();
  if (!voip) return SendMessageToFlash(kVoipFailed, connectionId);
  // The two -1 values mean no override, so the answer names the engine's own default devices.
  SendQueryCapabilitiesReply(voip, connectionId, -1, -1);
}

void AudioController::SendQueryCapabilitiesReply(const std::shared_ptr<norv::SsVoip>& voip, int connectionId,
                                                 int32_t micHandle, int32_t speakerHandle) {
  // The text is built whole before it is sent. If the engine throws halfway through its device
  // lists, the page gets the failure message alone and not a partial list.
  try {
    std::string text = "<norv><res><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param><implementation>" +
                       EscapeForUi(voip->GetName()) + "</implementation><loudspeakers>";
    norv::impl::VoipEngineRtp::DeviceList speakers;
    voip->EnumSpeakers(speakers);
    for (const auto& device : speakers) text += DeviceElement(device);
    text += "</loudspeakers><microphones>";
    norv::impl::VoipEngineRtp::DeviceList microphones;
    voip->EnumMicrophones(microphones);
    for (const auto& device : microphones) text += DeviceElement(device);
    text += "</microphones>";
    int32_t handle = -1;
    int32_t level = 50;
    voip->GetDefaultSpeaker(handle, level);
    if (speakerHandle != -1) handle = speakerHandle;
    text += "<default_loudspeaker><handle>" + std::to_string(handle) + "</handle><volume>" + std::to_string(level) +
            "</volume></default_loudspeaker>";
    // Set back before the second question, so the speaker's handle and level cannot show up as the
    // microphone's.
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

// Returns the present engine or makes one. A new engine goes into voip_ only after Init and after
// its callbacks are set, so GetVoip does not hand out one that is half set up.
std::shared_ptr<norv::SsVoip> AudioController::InitVoip() {
  if (std::shared_ptr<norv::SsVoip> voip = GetVoip()) return voip;
  try {
    std::shared_ptr<norv::SsVoip> voip = norv::impl::VoipEngineMgr::CreateVoipEngineAsync();
    voip->Init();
    // The controller holds the engine and the engine holds these callbacks. Capturing a shared
    // pointer would close that circle and keep both alive for good.
    const std::weak_ptr<AudioController> weak = shared_from_this();
    voip->SetMicMuteCallback(
        [weak](bool muted) { IfAlive(weak, [&](AudioController& c) { c.OnMicMuteChanged(muted); }); });
    voip->SetHangupCallback([weak](int code, const std::string& reason, norv::SsVoip::CallStates) {
      // Every page: the one that placed the call need not be the one
      // that shares the screen.
      IfAlive(weak, [&](AudioController& c) { c.OnHangup(code, reason, kEveryUiConnection); });
    });
    voip->SetCallIdCallback(
        [weak](const std::string& callId) { IfAlive(weak, [&](AudioController& c) { c.OnCallId(callId); }); });
    voip->SetCallInfoCallback([weak](const std::shared_ptr<norv::CallInfo>& info) {
      IfAlive(weak, [&](AudioController& c) { c.OnCallInfo(info); });
    });
    voip->SetCallQualityObserver(shared_from_this());
    return SetVoip(std::move(voip));
  } catch (const std::exception& e) {
    LogError("Failed to initialize VoIP: %s", e.what());
  } catch (...) {
    LogError("Failed to initialize VoIP: %s", "unknown exception");
  }
  // After a failure voip_ is empty, and so the next call, test or query tries again from the
  // start. The null it returns is how callers learn of the failure.
  return SetVoip(nullptr);
}

std::shared_ptr<norv::SsVoip> AudioController::SetVoip(std::shared_ptr<norv::SsVoip> voip) {
  std::lock_guard<std::mutex> lock(voip_mutex_);
  voip_ = std::move(voip);
  // The access key goes with the engine. This takes access_key_mutex_ while voip_mutex_ is held,
  // so code that holds access_key_mutex_ must not ask for voip_mutex_, or two threads could wait
  // on each other.
  if (!voip_) SetAccessKey(std::string());
  return voip_;
}

void AudioController::StopVoip() { EndVoip(false); }

void AudioController::StopVoipForExit() { EndVoip(true); }

// Ends the call in a fixed order: level timers and mute flags first, then the hangup and the wait
// for it, then the news to the pages, and last the release of the engine. It also runs through
// when there is no engine, so a second stop does no harm.
void AudioController::EndVoip(bool forExit) {
  LogDebug("AudioController::StopVoip()");
  StopVolumeNotifications();
  SetSpeakerMuted(false);
  SetMicMuted(false);
  {
    std::lock_guard<std::mutex> lock(voip_mutex_);
    // Must be set before the hangup. OnHangup may come while HangupVoip waits, and with the flag
    // up it stores its message. Otherwise it would post another stop, which could land behind a
    // new call's start and end that call.
    stopping_ = true;
  }
  HangupVoip(forExit);
  // A call hung up before its peer answered may still be ending its INVITE
  // on a stack of its own: the program's end gives it a few seconds.
  if (forExit) norv::impl::SipImpl::WaitForLeftBehindStacks(norv::impl::SipImpl::kLeftBehindExitWaitMs);
  // The flag falls and the stored messages are taken under one lock. An end reported just before
  // is in the list, and one reported just after is posted by OnHangup itself, so none is lost
  // between the two.
  std::vector<std::pair<std::string, int>> ends;
  {
    std::lock_guard<std::mutex> lock(voip_mutex_);
    stopping_ = false;
    ends.swap(ends_told_);
  }
  // Sent after the lock is released, so a slow sender does not hold up threads that need the
  // engine pointer.
  for (const auto& end : ends) SendMessageToFlash(end.first, end.second, false);
  SetVoip(nullptr);
  LogDebug("AudioController::StopVoip() - ended");
  RfbLimiter::Instance().OnAudioStopped();
}

void AudioController::HangupVoip(bool forExit) {
  const std::shared_ptr<norv::SsVoip> voip = GetVoip();
  if (!voip) return;
  // Failures are logged and go no further, so EndVoip still tells the pages of the end and lets
  // the engine go.
  try {
    if (forExit) {
      voip->HangupForExit(0, std::string());
    } else {
      voip->Hangup(0, std::string());
    }
    // The engine is released soon after this returns, so the hangup has to be finished first.
    voip->WaitForHangup();
  } catch (const std::exception& e) {
    LogWarning("Caught exception while hanging up VoIP: %s", e.what());
  } catch (...) {
    LogWarning("Caught unknown exception while destroing VoIP");
  }
}

void AudioController::StopVolumeNotifications() {
  LogDebug("Stopping VoIP volume notifications");
  // The whole map is swapped out under the lock and the timers are stopped after it, so a page
  // that starts or stops its levels need not wait for them.
  std::map<int, std::shared_ptr<norv_timer::generic_timer>> timers;
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    timers.swap(level_timers_);
  }
  if (timers.empty()) {
    LogDebug("Stopping VoIP volume notifications nothing to do.");
    return;
  }
  for (const auto& entry : timers) StopLevelTimer(entry.second);
}

void AudioController::StopVolumeNotifications(int connectionId) {
  LogDebug("Stopping VoIP volume notifications of connection %d", connectionId);
  const std::shared_ptr<norv_timer::generic_timer> timer = TakeLevelTimer(connectionId);
  if (!timer) {
    LogDebug("Stopping VoIP volume notifications nothing to do.");
    return;
  }
  StopLevelTimer(timer);
}

void AudioController::StopLevelTimer(const std::shared_ptr<norv_timer::generic_timer>& timer) {
  // Caught for each timer on its own, so one that throws does not keep StopVolumeNotifications
  // from stopping the rest.
  try {
    timer->Stop();
  } catch (const std::exception& e) {
    LogError(" Exception while stopping VoIP volume notifications %s", e.what());
  } catch (...) {
    LogError(" Exception while stopping VoIP volume notifications");
  }
}

// A negative id stops nothing: -1 is what HandleRequest passes for requests without a connection,
// not a page that can close.
void AudioController::OnUiConnectionClosed(int connectionId) {
  // Checked and taken in one step: a start from the page that comes back
  // arrives on the same thread as this close, after it.
  const std::shared_ptr<norv_timer::generic_timer> timer =
      connectionId < 0 ? nullptr : TakeLevelTimer(connectionId);
  if (!timer) return;
  LogDebug("Stopping VoIP volume notifications: connection %d has closed", connectionId);
  StopLevelTimer(timer);
}

void AudioController::OnClose(bool resetTransport) {
  // Posted before the reset, so that the call is taken down while its transport is still there.
  Post(&AudioController::StopVoipForExit);
  if (resetTransport) ResetTransport();
}

void AudioController::Stop() { Post(&AudioController::StopVoip); }

void AudioController::ResetTransport() { Post(&AudioController::ResetNorvTransportImpl); }

void AudioController::ResetNorvTransportImpl() {
  LogInfo("AudioController::ResetNorvTransportImpl()");
  norv::transport::ResetClientTransport();
}

// The answer repeats the gain and volume as the page sent them, escaped but not read back from the
// engine, so they are empty if the page named none.
void AudioController::OnStartVoipCall(const audio_params& params, int connectionId) {
  if (!StartVoip(params, connectionId)) return SendMessageToFlash(kVoipFailed, connectionId);
  const std::string started = CommandReply("VOIP_CALL_STARTED", "<gain>" + EscapeForUi(params.mic_gain) +
                                                                    "</gain><volume>" +
                                                                    EscapeForUi(params.speaker_volume) + "</volume>");
  // Set only after a successful start. A start refused because a call is up leaves the running
  // call's key alone, and the other failures that drop the engine clear the key in SetVoip.
  SetAccessKey(params.auth_token);
  SendMessageToFlash(started, connectionId);
  RfbLimiter::Instance().OnAudioStarted();
}

// Checks the page's data, settles the transport server and proxy, then gets an engine and places
// the call. False makes the caller send the failure message. True means that Call returned without
// throwing; the end of the call is reported later through OnHangup.
bool AudioController::StartVoip(const audio_params& params, int connectionId) {
  try {
    std::shared_ptr<norv::SsVoip> voip = GetVoip();
    // A call is up: a page that came back (reloaded, or a second one) asks
    // for one again. The refusal leaves the running call's mute state, audio
    // levels and playout as they are.
    if (voip && voip->GetCallState() != norv::SsVoip::NOT_CONNECTED) return false;
    // Ends the level notifications of all pages, so a page that wants them during the new call
    // must ask again.
    StopVolumeNotifications();
    // An engine without a call can be left from a sound test or a capability query. If the test is
    // still playing it must not run on into the call; the page also gets the usual answer to a
    // stopped test.
    if (voip) OnStopTestSpeakers(connectionId);
    SetSpeakerMuted(false);
    SetMicMuted(false);
    // The page passes on its own failure to get the SIP data in this field, so any text here ends
    // the start before the settings are touched.
    if (!params.error.empty()) {
      LogError("Failed to fetch SIP information: %s", params.error.c_str());
      return false;
    }
    // Only the length is looked at, and one address is enough: six characters are the least that
    // passes, one more than a bare "sips:" has.
    if (params.uri.size() <= 5 && params.tls_uri.size() <= 5) {
      LogError("Invalid SIP uri in flash reply!");
      LogDebug("uri: \"%s\" tls_uri: \"%s\"", params.uri.c_str(), params.tls_uri.c_str());
      SetVoip(nullptr);
      return false;
    }
    // Both servers are taken before the settings are read below, so the proxy lookup already sees
    // an address that only the page has named.
    TakeTransportServer(params.voipProxyUri, &VoipEngineSettings::transport_server_address_,
                        &VoipEngineSettings::transport_server_port_, "transport_server_address",
                        "transport_server_port", "voipProxyUri");
    TakeTransportServer(params.voipProxyTlsUri, &VoipEngineSettings::tls_transport_server_address_,
                        &VoipEngineSettings::tls_transport_server_port_, "tls_transport_server_address",
                        "tls_transport_server_port", "voipProxyTlsUri");
    VoipEngineConfig& config = VoipEngineConfig::Instance();
    LogDebug("VOIP_ENGINE_GET_CONF.transports_ is %d ", config.Get(&VoipEngineSettings::transports_));
    const std::string address = config.Get(&VoipEngineSettings::transport_server_address_);
    const std::string tlsAddress = config.Get(&VoipEngineSettings::tls_transport_server_address_);
    if (!address.empty() || !tlsAddress.empty()) {
      // One proxy lookup serves both servers, and the TLS address is preferred when both are set.
      const std::string server = tlsAddress.empty() ? address : tlsAddress;
      std::string proxy = GetProxyServer2("https://" + server, true);
      bool https = true;
      if (proxy.empty()) {
        // As the sharing host's proxy route does: a configuration that names
        // only an http proxy (http_proxy alone) still has one for the server.
        proxy = GetProxyServer2("http://" + server, false);
        https = false;
      }
      // The login goes with the proxy it was given for, as the process's
      // other HTTP clients use it.
      std::string user;
      std::string password;
      GetProxyLogin(proxy, https, user, password);
      LogDebug("AudioController::StartVoip: Proxy detection for %s: \"%s\"", address.c_str(), proxy.c_str());
      // The host comes without the brackets of an IPv6 address: the
      // transport looks it up as a name.
      const plat::http::ProxyUrl parsed = plat::http::ParseProxyUrl(proxy);
      if (!proxy.empty() && !parsed.SpeaksHttp()) {
        // Spoken to as an HTTP proxy it would fail in ways no line explains;
        // the transport's proxy connections are simply not tried.
        LogError("AudioController::StartVoip: The proxy %s is a %s proxy, which the transport cannot speak: no "
                 "connection goes through it",
                 parsed.Address().c_str(), parsed.scheme.c_str());
        // All five fields go at once, so neither a proxy stored by an earlier start nor its login
        // stays in the settings.
        config.Update([](VoipEngineSettings& s) {
          s.proxy_host_.clear();
          s.proxy_port_ = 0;
          s.proxy_user_.clear();
          s.proxy_password_.clear();
          s.proxy_tls_ = false;
        });
      } else if (parsed.portGiven && parsed.port != 0 && !parsed.host.empty()) {
        // Host, port, login and TLS flag are replaced together, so an old login is not sent to a
        // new proxy. A result without a host or without a given port other than 0 does not get
        // here and leaves the stored proxy as it was.
        config.Update([&](VoipEngineSettings& s) {
          s.proxy_host_ = parsed.host;
          s.proxy_port_ = parsed.port;
          s.proxy_user_ = user;
          s.proxy_password_ = password;
          s.proxy_tls_ = parsed.Secure();
        });
      }
    }
    bool noUdp = false;
    {
      // OnProbedUdp writes this flag under the same lock from the probe's callback. The copy lets
      // the call below use the same value even if a probe finishes in between.
      std::lock_guard<std::mutex> lock(voip_mutex_);
      noUdp = enforce_no_udp_;
      if (noUdp) {
        LogAtLevel(norv::log::NOTICE, "%s",
                   "AudioController::StartVoip: Overriding any configuration: Will send RTP over the transport "
                   "library (MUX)");
        config.Set(&VoipEngineSettings::no_udp_at_all_, true);
      }
    }
    norv::SsVoip::call_params call;
    // The room key and the display name travel as headers of the call itself.
    call.headers["X-norv-room-access-key"] = params.auth_token;
    call.headers["X-norv-display-name"] = params.name;
    LogInfo("Setting up VoIP connection to \"%s\".", params.uri.c_str());
    voip = InitVoip();
    if (!voip) NORV_THROW(AudioController, "No VoIP engine");
    call.sip_uri = params.uri;
    call.sip_tls_uri = params.tls_uri;
    // All four numbers are converted before Call, so a bad one throws while no call has been
    // placed. With microphone handle "2" and the rest empty, the call gets 2, -1, -1 and -1.
    call.mic = ToIntOrUnset(params.mic_handle);
    call.speaker = ToIntOrUnset(params.speaker_handle);
    call.gain = ToIntOrUnset(params.mic_gain);
    call.volume = ToIntOrUnset(params.speaker_volume);
    call.rtp_over_mux = noUdp;
    LogDebug("AudioController::StartVoip: Calling m_voip->Call(cp)");
    voip->Call(call);
    LogDebug("AudioController::StartVoip: Done calling m_voip->Call(cp)");
    return true;
  } catch (const std::exception& e) {
    LogError("Caught exception while setting up VoIP: %s", e.what());
  } catch (...) {
    LogError("Caught exception while setting up VoIP: %s", "unknown exception");
  }
  // Reached only after an exception: the engine may be in any state, so it is dropped and the next
  // start makes a new one.
  SetVoip(nullptr);
  return false;
}

// Reports the end of a call by one of two ways. When the other side hangs up, stopping_ is false,
// and both the message and a stop are posted. When EndVoip is already hanging up, the message is
// left in ends_told_ for it to send, and no further stop is needed.
void AudioController::OnHangup(int code, const std::string& reason, int connectionId) {
  const std::string stopped = CommandReply(
      "VOIP_CALL_STOPPED", "<code>" + std::to_string(code) + "</code><reason>" + EscapeForUi(reason) + "</reason>");
  {
    // A command posted behind the stop (a new call among them) must find the
    // end told and nothing left to stop.
    std::lock_guard<std::mutex> lock(voip_mutex_);
    if (stopping_) {
      ends_told_.emplace_back(stopped, connectionId);
      return;
    }
  }
  // The web UI learns of the end before the engine is let go.
  Post(&AudioController::SendMessageToFlash, stopped, connectionId, false);
  Post(&AudioController::StopVoip);
}

// Starts a UDP probe of the named host, whose result decides how the next call sends its media.
// The page gets no answer; if the probe cannot be started, the earlier result stays in force.
void AudioController::OnProxyInfo(const audio_params& params, int connectionId) {
  try {
    // The socket takes only the meeting user's processes; the target is
    // logged for whoever reads the log afterwards.
    LogDebug("[audio_controller] processing VOIP_PROXY_INFO echo: %s:%s", params.echo_host.c_str(),
             params.echo_ports.c_str());
    std::vector<std::string> ports;
    TokenizeString(ports, params.echo_ports, ":");
    if (params.echo_host.empty() || ports.empty()) return;
    // Only the first port is probed: "7000:7001" gives 7000. An empty list has already returned
    // above.
    const uint16_t port = ToPort(ports.front());
    auto* transport = dynamic_cast<norv::transport::client::ClientTransport*>(norv::transport::GetClientTransport());
    // The cast gives null both when there is no transport and when it is of another type, so this
    // one check covers the two.
    if (transport == nullptr) NORV_THROW(AudioController, "No client transport");
    const std::weak_ptr<AudioController> weak = shared_from_this();
    const norv::transport::ProbeParameters probe{160, 20, 10, 20, 2000};
    transport->Probe(params.echo_host, port, norv::transport::TRANSPORT_UDP, probe,
                     [weak](bool reachable) { OnProbedUdp(weak, reachable); });
  } catch (const std::exception& e) {
    LogError("OnProxyInfo caught exception %s ", e.what());
  }
  (void)connectionId;
}

void AudioController::OnProbedUdp(const std::weak_ptr<AudioController>& controller, bool reachable) {
  IfAlive(controller, [reachable](AudioController& c) {
    std::lock_guard<std::mutex> lock(c.voip_mutex_);
    // Takes effect at the next StartVoip, which reads the flag once. A probe that ends during a
    // call does not change how that call sends.
    c.enforce_no_udp_ = !reachable;
    LogDebug("AudioController::OnProbedUdp: Setting enforce_no_udp_ to %s", reachable ? "false" : "true");
  });
}

void AudioController::OnVoipAudioLevelNotifications(const std::string& param, const std::string& timer,
                                                    int connectionId) {
  try {
    if (param == "start") {
      // Held from the check until the timer is in the map, so two starts for one connection cannot
      // both make a timer.
      std::lock_guard<std::mutex> lock(timer_mutex_);
      // A repeated start from the same page keeps its running levels.
      if (level_timers_.count(connectionId) != 0) return;
      LogTrace("Starting VoIP volume notifications");
      // "250" gives 250 ms, while an empty text, "0" and "-5" all give the default of 1000. Text
      // that is not a number throws and is answered as a failed command.
      int period = timer.empty() ? kDefaultLevelPeriodMs : ToInt(timer);
      if (period < 1) period = kDefaultLevelPeriodMs;
      const std::weak_ptr<AudioController> weak = shared_from_this();
      auto levels = std::make_shared<norv_timer::generic_timer>(
          [weak, connectionId] { IfAlive(weak, [&](AudioController& c) { c.OnNotificationTimer(connectionId); }); },
          period);
      // Started before it is stored, so a Start that throws leaves no dead entry to make later
      // starts return early.
      levels->Start();
      level_timers_[connectionId] = std::move(levels);
    } else if (param == "stop") {
      // Only the asking page's: another page may still show them.
      StopVolumeNotifications(connectionId);
    } else {
      LogError("I don't understand param \"%s\" for VOIP_AUDIO_LEVEL_NOTIFICATIONS!", param.c_str());
      SendMessageToFlash(kInvalidMsg, connectionId);
    }
  } catch (const std::exception& e) {
    LogError("OnVoipAudioLevelNotifications caught exception %s", e.what());
    SendCommandFailed("VOIP_AUDIO_LEVEL_NOTIFICATIONS", connectionId);
  }
}

void AudioController::OnNotificationTimer(int connectionId) {
  // The timer's own thread only posts, so the engine is asked for its levels in turn with the
  // commands and not beside them.
  Post(&AudioController::OnVoipNotificationTimer, connectionId);
}

std::shared_ptr<norv_timer::generic_timer> AudioController::TakeLevelTimer(int connectionId) {
  // Found and removed in one locked step, so of two callers that stop the same timer only one gets
  // it and the other gets null.
  std::lock_guard<std::mutex> lock(timer_mutex_);
  auto found = level_timers_.find(connectionId);
  if (found == level_timers_.end()) return nullptr;
  std::shared_ptr<norv_timer::generic_timer> timer = std::move(found->second);
  level_timers_.erase(found);
  return timer;
}

// Released outside the lock.
void AudioController::DropLevelTimer(int connectionId) { TakeLevelTimer(connectionId); }

void AudioController::OnVoipNotificationTimer(int connectionId) {
  LogTrace("VoipNotificationTimer called");
  const std::shared_ptr<norv::SsVoip> voip = GetVoip();
  // Without an engine there are no levels to report, so the timer is let go here instead of firing
  // on with nothing to send.
  if (!voip) return DropLevelTimer(connectionId);
  try {
    // Nine of ten notifications leave out their own trace lines; the log
    // level is the whole process's, so it stays as it is.
    const bool quiet = level_notification_count_.fetch_add(1) % 10 != 0;
    int32_t speaker = 0;
    int32_t mic = 0;
    voip->GetAudioLevels(speaker, mic);
    SendMessageToFlash("<norv><res><type>NOTIFICATION</type><id>VOIP_AUDIO_LEVEL</id><action></action><param>"
                       "<loudspeaker>" +
                           std::to_string(speaker) + "</loudspeaker><mic>" + std::to_string(mic) +
                           "</mic></param></res></norv>\n",
                       connectionId, quiet);
  } catch (const std::exception& e) {
    LogError("Caught exception while querying for VoIP audio levels: %s", e.what());
    // Dropped after the first failure, so a broken engine does not write the same error again at
    // each period.
    DropLevelTimer(connectionId);
  }
}

// Sends one notification to all pages. Action and param are inserted unescaped, so they must be
// fixed names and finished elements such as QualityParam makes.
void AudioController::QualityChange(const std::string& action, const std::string& param) {
  SendMessageToFlash("<norv><res><type>NOTIFICATION</type><id>VOIP_QUALITY_CHANGE</id><action>" + action +
                         "</action><param>" + param + "</param></res></norv>\n",
                     kEveryUiConnection);
}

namespace {
std::string TransportText(norv::SsVoip::CallQualityObserver::Transport transport) {
  std::ostringstream text;
  text << transport;
  return QualityParam("transport", text.str());
}
}  // namespace

void AudioController::OnChangeSipTransport(Transport transport) {
  QualityChange("OnChangeSipTransport", TransportText(transport));
}

void AudioController::OnChangeRtpTransport(Transport transport) {
  QualityChange("OnChangeRtpTransport", TransportText(transport));
}

void AudioController::OnChangeDelays(int32_t jitter, int32_t packetLoss) {
  std::ostringstream loss;
  // Fixes the decimal sign as a point whatever locale the process has set, since the web UI parses
  // this text and does not just show it.
  loss.imbue(std::locale::classic());
  loss.setf(std::ios::fixed);
  loss.precision(2);
  // The loss arrives as a fraction of 16384, so 16384 is shown as 1.00, 8192 as 0.50 and 819 as
  // 0.05.
  loss << packetLoss / 16384.0;
  QualityChange("OnChangeDelays",
                QualityParam("jitter", std::to_string(jitter)) + QualityParam("packetLoss", loss.str()));
}

void AudioController::OnDeadStream(uint32_t secondsWithoutMedia) {
  // The web UI tells it from the transport change by its parameter.
  QualityChange("OnChangeRtpTransport", QualityParam("seconds", std::to_string(secondsWithoutMedia)));
}

// Passes on a copy, since the task runs later and the caller's object may have changed or gone by
// then.
void AudioController::OnDeviceChanges(Device& device) { Post(&AudioController::OnDeviceChanges1, Device(device)); }

void AudioController::OnDeviceChanges1(const Device& device) {
  // This asks for an engine and not for a running call, so changes are also passed on while an
  // engine is kept from a sound test or a query.
  if (!GetVoip()) {
    LogTrace("AudioController::OnDeviceChanges1: Not in a call. Ignoring device change notification.");
    return;
  }
  // Type 1 is a microphone; any other value is reported as a speaker.
  const std::string kind = device.type == 1 ? "mic" : "speaker";
  SendMessageToFlash("<norv><res><type>NOTIFICATION</type><id>VOIP_DEVICE_CHANGE</id><param><" + kind +
                         "><handle>" + std::to_string(device.handle) + "</handle><name>" + EscapeForUi(device.name) +
                         "</name><uuid>" + EscapeForUi(device.uuid) + "</uuid></" + kind +
                         "></param></res></norv>\n",
                     kEveryUiConnection);
}

void AudioController::OnMicInputLevel(bool status) {
  if (!GetVoip()) {
    LogTrace("AudioController::OnMicInputLevel: Not in a call. Ignoring mic level notification.");
    return;
  }
  SendMessageToFlash(std::string("<norv><res><type>NOTIFICATION</type><id>VOIP_MIC_LEVEL_STATUS_CHANGE</id><param>"
                                 "<status>") +
                         (status ? "ok" : "failed") + "</status></param></res></norv>\n",
                     kEveryUiConnection);
}

void AudioController::OnMicMuteChanged(bool muted) { Post(&AudioController::OnMicMuted, muted); }

void AudioController::OnMicMuted(bool muted) {
  // Pages are told only when the state differs from the stored one, so repeated reports from the
  // engine stay silent. StartVoip and EndVoip reset the flag without a message, which makes the
  // first mute of a new call count as a change.
  if (IsMicMuted() == muted) return;
  SetMicMuted(muted);
  SendMessageToFlash(CommandReply(muted ? "VOIP_MIC_MUTED" : "VOIP_MIC_UNMUTED", ""), kEveryUiConnection);
}

void AudioController::SetCallId(const std::string& callId) {
  std::lock_guard<std::mutex> lock(call_id_mutex_);
  call_id_ = callId;
}

// Runs directly on the thread that calls back; only the remote log line is posted. The id is
// stored before the early returns, so GetCallId has it whether or not a playback file is set.
void AudioController::OnCallId(const std::string& callId) {
  Post(&AudioController::SendRemoteLog, IRemoteLogger::INFO, "Call-id for ongoing VoIP/SIP call is " + callId);
  SetCallId(callId);
  // One snapshot serves the log line and the call below, so both show the same settings even if
  // the configuration changes in between.
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  if (settings.playback_path_.empty()) return;
  NORV_LOG(norv::log::DEBUG, GENERAL) << "AudioController::OnCallId: SetPlaybackPath : " << settings.playback_path_
                                      << " loop: " << settings.playback_loop_ << " mix_with_mic "
                                      << settings.playback_mix_with_mic_
                                      << " file_format: " << settings.playback_file_format_
                                      << " volume scaling: " << settings.playback_volume_scaling_;
  const std::shared_ptr<norv::SsVoip> voip = GetVoip();
  if (!voip) return;
  try {
    voip->SetPlaybackPath(settings.playback_path_, settings.playback_loop_, settings.playback_mix_with_mic_,
                          settings.playback_file_format_, settings.playback_volume_scaling_);
  } catch (const std::exception& e) {
    LogWarning("AudioController::OnCallId: Caught exception while calling SetPlaybackPath . throw up: %s", e.what());
    // The SIP event thread catches what its callbacks throw.
    throw std::runtime_error(e.what());
  }
}

void AudioController::OnCallInfo(const std::shared_ptr<norv::CallInfo>& info) {
  LogDebug("AudioController::OnCallInfo: Pushing CallInfo");
  SendCallInfo(info, -1);
  LogDebug("AudioController::OnCallInfo: Done pushing CallInfo");
}

void AudioController::SendCallInfo(const std::shared_ptr<norv::CallInfo>& info, int connectionId) {
  if (!info) return;
  // Added before the copy is taken, so the version is among the items sent.
  info->Set("ProgramVersion", GetProgramVersion());
  norv::CallInfo::Values items;
  // Copied before KeepBaseItems runs, so the message still carries whatever that call removes from
  // the shared object.
  info->CopyTo(items);
  info->KeepBaseItems();
  std::string text = "<norv><req><type>COMMAND</type><id>SEND_CALL_INFO</id><param>\n";
  for (const auto& [name, value] : items) {
    text += " <item><name>" + EscapeForUi(name) + "</name><value>" + EscapeForUi(value) + "</value></item>\n";
  }
  text += "</param></req></norv>\n";
  SendMessageToFlash(text, connectionId);
}

void AudioController::SendRemoteLog(IRemoteLogger::pl_log_severity severity, const std::string& text) {
  // Copied under the lock and called outside it, as for the UI sender. With no remote log set, the
  // text is dropped silently.
  IAudioController::RemoteLog log;
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    log = remote_log_;
  }
  if (log) log(severity, text);
}
