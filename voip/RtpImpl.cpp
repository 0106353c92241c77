/*
 * Runs one WebRTC voice engine for the calls: sets it up and tears it down, lists its audio
 * devices, answers its errors and watches that RTP keeps flowing. Create makes the object and then
 * runs Initialize, which also makes it the process-wide current engine that the send hook reaches.
 * Errors from the voice engine arrive in CallbackOnError and leave as posted tasks, either to the
 * device-lost handler or to a hangup. The watchdog joins two paths under one lock: each packet on
 * the monitored channel moves a deadline, and a chain of one-shot timers compares the clock with
 * it.
 */
#include "voip/RtpImpl.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>

#include "log/Log.h"
#include "voice_engine/VoEAudioProcessing.h"
#include "voice_engine/VoECallReport.h"
#include "voice_engine/VoECodec.h"
#include "voice_engine/VoEDtmf.h"
#include "voice_engine/VoEFile.h"
#include "voice_engine/VoEHardware.h"
#include "voice_engine/VoENetEqStats.h"
#include "voice_engine/VoENetwork.h"
#include "voice_engine/VoERTP_RTCP.h"
#include "voice_engine/VoEVolumeControl.h"
#include "voice_engine/VoiceEngine.h"
#include "voip/RtpSessionImpl.h"
#include "voip/SsVoip.h"
#include "voip/VoipEngine.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

namespace norv::impl {
namespace {

// Both the time between checks and the silence allowed after a packet, so a warning comes roughly
// one to two seconds after the last packet.
constexpr uint32_t kWatchdogPeriodMs = 1000;

// Guards g_hooks and g_device_lost. Both are copied out under it and called after it is released,
// so a hook or handler may itself set new ones.
std::mutex g_hooks_mutex;
RtpImpl::Hooks g_hooks;
// The send path reads the clock per packet: without a test clock it takes
// no lock.
std::atomic<bool> g_test_clock{false};
RtpImpl::DeviceLost g_device_lost;

// The watchdog's lock, process-wide so that the per-packet hook takes one
// lock only; it also guards the current media engine, which its destructor
// clears under it, so that a hook never reaches an engine being destroyed.
std::mutex g_watchdog_mutex;
// The engine initialized last; packets reported by the process-wide hook are offered to this one
// only.
RtpImpl* g_current = nullptr;
std::once_flag g_hook_installed;
// Stays false until the send hook is in place; StartMonitoringChannel refuses to watch before
// that, since no packet would ever move the deadline.
std::atomic<bool> g_hook_set{false};

RtpImpl::Hooks Hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks;
}

// Each hook is optional: one that is not set leaves its work to the engine manager, even when
// others are set.
void PostTask(std::function<void()> task) {
  auto hooks = Hooks();
  if (hooks.postTask)
    hooks.postTask(std::move(task));
  else
    VoipEngineMgr::Instance().PostTask(std::move(task));
}

void PostToTimer(std::function<void()> task, uint32_t delayMs) {
  auto hooks = Hooks();
  if (hooks.postToTimer)
    hooks.postToTimer(std::move(task), delayMs);
  else
    VoipEngineMgr::Instance().PostToTimer(std::move(task), delayMs);
}

// Milliseconds of a clock cheap enough for every packet; its few
// milliseconds of resolution are nothing to a one-second watchdog.
int64_t NowMs() {
  // The flag only says that a test clock was set. The hooks may have been replaced before the lock
  // is taken, so the function is checked again and an empty one falls back to the system clock.
  if (g_test_clock.load(std::memory_order_acquire)) {
    std::function<int64_t()> now;
    {
      std::lock_guard<std::mutex> lock(g_hooks_mutex);
      now = g_hooks.nowMs;
    }
    if (now) return now();
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  // For example 12 s and 345,000,000 ns give 12345.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Gives each voice engine interface the name used in Wrapper's exception text. The general
// template has no body, so a Wrapper of an interface without a specialization does not compile.
template <class Api>
struct WrapperName;
template <>
struct WrapperName<webrtc::VoEBase> {
  static constexpr const char* kName = "webrtc::VoEBase";
};
template <>
struct WrapperName<webrtc::VoEHardware> {
  static constexpr const char* kName = "webrtc::VoEHardware";
};
template <>
struct WrapperName<webrtc::VoENetwork> {
  static constexpr const char* kName = "webrtc::VoENetwork";
};
template <>
struct WrapperName<webrtc::VoECodec> {
  static constexpr const char* kName = "webrtc::VoECodec";
};
template <>
struct WrapperName<webrtc::VoERTP_RTCP> {
  static constexpr const char* kName = "webrtc::VoERTP_RTCP";
};
template <>
struct WrapperName<webrtc::VoECallReport> {
  static constexpr const char* kName = "webrtc::VoECallReport";
};
template <>
struct WrapperName<webrtc::VoEDtmf> {
  static constexpr const char* kName = "webrtc::VoEDtmf";
};
template <>
struct WrapperName<webrtc::VoEAudioProcessing> {
  static constexpr const char* kName = "webrtc::VoEAudioProcessing";
};
template <>
struct WrapperName<webrtc::VoEVolumeControl> {
  static constexpr const char* kName = "webrtc::VoEVolumeControl";
};
template <>
struct WrapperName<webrtc::VoEFile> {
  static constexpr const char* kName = "webrtc::VoEFile";
};
template <>
struct WrapperName<webrtc::VoENetEqStats> {
  static constexpr const char* kName = "webrtc::VoENetEqStats";
};

// A name equal to one already listed gets its trailing number raised, or " 2".
bool Uniquify(std::string& name) {
  // Ends as the index where the trailing digits begin: 4 for "Mic 2", and the full length for a
  // name that ends in no digit.
  size_t digits = name.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  // The number counts only after a space: "Mic 2" becomes "Mic 3", while "Mic2" goes on below and
  // becomes "Mic2 2".
  if (name.size() >= 2 && digits < name.size() && digits > 0 && name[digits - 1] == ' ') {
    // The whole trailing number counts: " 9" becomes " 10", not " :".
    const std::string number = name.substr(digits);
    // At most eight digits, so the number plus one fits even a 32-bit long. A longer one is
    // treated as part of the name and gets " 2" appended.
    if (number.size() < 9) {
      name = name.substr(0, digits) + std::to_string(std::stol(number) + 1);
      return true;
    }
  }
  // The result stays within 127 characters, what a 128-byte name buffer holds with its terminator.
  // A name of one character, or one too long, is left alone and reported as not changed.
  if (name.size() >= 2 && name.size() + 2 <= 127) {
    name += " 2";
    return true;
  }
  return false;
}

// The sound server as the endpoint-state question sees it: one connection,
// made on the first question, used under its lock.
class EndpointQuery {
 public:
  static EndpointQuery& Instance() {
    static EndpointQuery query;
    return query;
  }
  // Held by the callers around a whole question, because the connection and its main loop are
  // driven by the asking thread and cannot be shared between threads.
  std::mutex mutex;
  QueryAudioDevive::Answer answer;

  // 1 active, 2 its port unavailable, 4 not present; none when the query failed.
  std::optional<int> State(const std::string& id) {
    // Only a lost connection is worth a second try. When the context is still ready the query
    // itself failed, and none is returned.
    std::optional<int> state = Ask(id);
    // A sound server that restarted took our connection with it, which shows
    // only once the connection is used: the question goes again, to the
    // server that runs now.
    if (!state && !Ready() && Connect()) state = Ask(id);
    return state;
  }
  std::optional<int> Ask(const std::string& id) {
    if (!Ready()) return std::nullopt;
    // A name may belong to a speaker or a microphone, so sinks are asked first and sources next.
    // The first match decides; a name found in neither gives 4.
    for (bool sink : {true, false}) {
      Result result;
      result.loop = loop_;
      pa_operation* op = sink ? pa_context_get_sink_info_by_name(context_, id.c_str(), OnSink, &result)
                              : pa_context_get_source_info_by_name(context_, id.c_str(), OnSource, &result);
      if (!op) return std::nullopt;
      // Nothing else runs this main loop, so the answer arrives only while it is iterated here.
      // The call blocks until the operation finishes or the loop fails.
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
      pa_operation_unref(op);
      // Checked before the result is used: a connection lost while waiting also leaves found
      // false, and would otherwise pass for a device that is not present.
      if (pa_context_get_state(context_) != PA_CONTEXT_READY) return std::nullopt;
      if (result.found) return result.available ? 1 : 2;
    }
    return 4;
  }
  bool Tried() const { return tried_; }
  // Whether a server answered the first question.
  bool Created() {
    // One attempt only. If it fails, later calls return the same false without connecting again,
    // until Drop clears both flags.
    if (!tried_) {
      tried_ = true;
      created_ = Connect();
    }
    return created_;
  }

 private:
  struct Result {
    pa_mainloop* loop;
    bool found = false, available = true;
  };
  // PulseAudio calls back with the entry and then once more with eol set to end the list, or with
  // a negative eol on error; only the entry counts. A device without an active port is available,
  // and so is one whose port cannot tell, because just an explicit NO makes it unavailable.
  template <class Info>
  static void Take(const Info* info, int eol, Result& result) {
    if (eol != 0 || !info) return;
    result.found = true;
    result.available = !info->active_port || info->active_port->available != PA_PORT_AVAILABLE_NO;
  }
  static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    Take(info, eol, *static_cast<Result*>(data));
  }
  static void OnSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    Take(info, eol, *static_cast<Result*>(data));
  }
  bool Ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }
  // A fresh connection in place of any old one; whether it is ready.
  bool Connect() {
    Disconnect();
    loop_ = pa_mainloop_new();
    context_ = loop_ ? pa_context_new(pa_mainloop_get_api(loop_), "norv device query") : nullptr;
    // NOAUTOSPAWN keeps a mere question from starting a sound server that is not running.
    if (context_ && pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
      // Connecting is asynchronous, so the loop is turned until the context is ready or has
      // failed. A failed context is kept and is freed by the next Disconnect.
      for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
        if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
      }
    }
    return Ready();
  }
  // The context goes before the loop whose API it was built on. Both pointers are cleared, so a
  // repeated call does nothing and Ready answers false.
  void Disconnect() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
    context_ = nullptr;
    loop_ = nullptr;
  }

 public:
  // Back to the state before the first question.
  void Drop() {
    Disconnect();
    tried_ = created_ = false;
  }

 private:

  bool tried_ = false, created_ = false;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace

// Any open connection is dropped as well, so after an empty answer is set the next question
// connects anew and logs its outcome again.
void QueryAudioDevive::SetForTesting(Answer answer) {
  auto& query = EndpointQuery::Instance();
  std::lock_guard<std::mutex> lock(query.mutex);
  query.answer = std::move(answer);
  query.Drop();
}

// Whenever the state cannot be learned the device counts as active, so a missing sound server
// leaves the device list unfiltered instead of empty.
bool QueryAudioDevive::IsDeviceActive(const std::string& id) {
  static const char* kName = "norv::impl::QueryAudioDevive::QueryAudioDevive: ";
  static const char* kIs = "norv::impl::QueryAudioDevive::IsDeviceActive: ";
  auto& query = EndpointQuery::Instance();
  std::optional<int> state;
  {
    std::lock_guard<std::mutex> lock(query.mutex);
    if (query.answer) {
      int value = 0;
      // An answer function that returns false leaves the state unset, which takes the same path as
      // a failed query.
      if (query.answer(id, value)) state = value;
    } else {
      // Read before Created, which marks the question as tried; the other way round the outcome
      // would never be logged.
      const bool first = !query.Tried();
      const bool created = query.Created();
      if (first) {
        if (created)
          NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "Initialized device query capability";
        else
          NORV_LOG(norv::log::WARN, norv::log::GENERAL)
              << kName << "Failed to instatiate MMDeviceEnumerator. " << " I Will be unable to filter non-active devices.";
      }
      if (!created) return true;
      state = query.State(id);
    }
  }
  if (!state) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kIs << "Failed to query device " << id;
    return true;
  }
  NORV_LOG(norv::log::TRACE2, norv::log::GENERAL)
      << kIs << "State for device " << id << " is " << *state << (*state == 1 ? " ACTIVE" : "");
  // States 2 (port unavailable) and 4 (not present) both count as not active.
  return *state == 1;
}

// Takes one counted reference to an interface and gives it back in the destructor. When the
// interface is missing it throws, so a Wrapper that exists can be used without a null check.
template <class Api>
RtpImpl::Wrapper<Api>::Wrapper(RtpImpl& engine) : api_(Api::GetInterface(engine.voiceEngine())) {
  if (!api_) {
    const std::string type = std::string("class norv::impl::RtpImpl::Wrapper<class ") + WrapperName<Api>::kName + ">";
    NORV_THROW(VoipEngineRtp, "norv::impl::RtpImpl::Wrapper<class " + std::string(WrapperName<Api>::kName) +
                                  ">::Wrapper " + type + "::GetInterface() failed");
  }
}

template <class Api>
RtpImpl::Wrapper<Api>::~Wrapper() {
  if (api_) api_->Release();
}

// The constructor and destructor are defined in this source file, so every interface wrapped from
// another one needs its instantiation here.
template class RtpImpl::Wrapper<webrtc::VoEBase>;
template class RtpImpl::Wrapper<webrtc::VoEHardware>;
template class RtpImpl::Wrapper<webrtc::VoENetwork>;
template class RtpImpl::Wrapper<webrtc::VoECodec>;
template class RtpImpl::Wrapper<webrtc::VoERTP_RTCP>;
template class RtpImpl::Wrapper<webrtc::VoECallReport>;
template class RtpImpl::Wrapper<webrtc::VoEDtmf>;
template class RtpImpl::Wrapper<webrtc::VoEAudioProcessing>;
template class RtpImpl::Wrapper<webrtc::VoEVolumeControl>;
template class RtpImpl::Wrapper<webrtc::VoEFile>;
template class RtpImpl::Wrapper<webrtc::VoENetEqStats>;

// Matches single trace levels, not masks; a value not listed goes to the most detailed level,
// TRACE4.
int RtpImpl::VoiceEngineLogProxy::LogLevel(int traceLevel) {
  switch (traceLevel) {
    case webrtc::kTraceStateInfo: return norv::log::DEBUG;
    case webrtc::kTraceWarning: return norv::log::WARN;
    case webrtc::kTraceError: return norv::log::ERROR;
    case webrtc::kTraceCritical: return norv::log::FATAL;
    case webrtc::kTraceTimer: return norv::log::TRACE3;
    case webrtc::kTraceDebug: return norv::log::TRACE1;
    case webrtc::kTraceInfo: return norv::log::TRACE2;
    default: return norv::log::TRACE4;
  }
}

// Drops the header of a trace line: everything through the first semicolon after the first closing
// parenthesis, and five characters more. "(a);12345text" has its semicolon at 3, so the text from
// 9 on, "text", is left. A line without these marks is returned whole.
std::string RtpImpl::VoiceEngineLogProxy::Cut(const std::string& text) {
  const size_t paren = text.find(')');
  if (paren == std::string::npos) return text;
  const size_t semi = text.find(';', paren);
  if (semi == std::string::npos) return text;
  // Stops at the end of a text shorter than its header promises.
  return text.substr(std::min(semi + 6, text.size()));
}

void RtpImpl::VoiceEngineLogProxy::Print(webrtc::TraceLevel level, const char* message, int) {
  if (!message) return;
  const int logLevel = LogLevel(level);
  NORV_LOG(static_cast<norv::log::LogLevel>(logLevel), norv::log::GENERAL) << "[WEBRTC] " << Cut(message);
}

// Setup is kept out of the constructor: when Initialize throws, the object is already complete, so
// its destructor runs and undoes the steps that were done.
std::shared_ptr<RtpImpl> RtpImpl::Create(const std::weak_ptr<SsVoip>& engine) {
  auto rtp = std::make_shared<RtpImpl>(engine);
  rtp->Initialize();
  return rtp;
}

void RtpImpl::Install() {
  VoipEngineRtp::SetMaker([](const std::shared_ptr<VoipEngine>& owner) -> std::shared_ptr<VoipEngineRtp> {
    // The cast is not checked at run time; the owner handed to the maker has to be an SsVoip.
    return Create(std::static_pointer_cast<SsVoip>(owner));
  });
}

void RtpImpl::SetDeviceLostHandler(DeviceLost handler) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_device_lost = std::move(handler);
}

void RtpImpl::PostTimerTask(std::function<void()> task, uint32_t delayMs) { PostToTimer(std::move(task), delayMs); }

void RtpImpl::SetHooksForTesting(struct Hooks hooks) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  // Set inside the lock, so a reader that sees the flag waits for the lock and then finds the new
  // clock.
  g_test_clock = static_cast<bool>(hooks.nowMs);
  g_hooks = std::move(hooks);
}

RtpImpl::RtpImpl(std::weak_ptr<SsVoip> engine) : voip_engine_(std::move(engine)) {}

void RtpImpl::Initialize() {
  static const char* kName = "norv::impl::RtpImpl::Initialize: ";
  {
    std::lock_guard<std::mutex> lock(g_watchdog_mutex);
    g_current = this;
  }
  // The hook belongs to the process, not to one engine, so it is installed once and finds its
  // engine through g_current.
  std::call_once(g_hook_installed, [] {
    webrtc::VoiceEngine::SetRtpOnSendCallback(&RtpImpl::GlobalRtpOnSendCallback);
    g_hook_set = true;
  });
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL) << kName << "Creating VoiceEngine";
  // The engine has to go back through the library's own Delete, hence the custom deleter.
  voice_engine_.reset(webrtc::VoiceEngine::Create(), [](webrtc::VoiceEngine* engine) {
    webrtc::VoiceEngine::Delete(engine);
  });
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL) << kName << "Creating wrapper";
  voe_base_ = std::make_shared<Wrapper<webrtc::VoEBase>>(*this);
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  // Set before Init, so that the traces of Init itself reach the log too.
  if (settings.proxy_rtp_log_) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "Enabling log-proxy for the Google WebRTC library";
    webrtc::VoiceEngine::SetTraceCallback(&log_proxy_);
    webrtc::VoiceEngine::SetTraceFilter(static_cast<unsigned int>(settings.rtp_log_filter_));
  }
  if (!settings.voice_engine_hw_layer_.empty()) {
    const std::string& text = settings.voice_engine_hw_layer_;
    // A text that matches none of the four names, in exactly this lower-case form, selects the
    // platform default.
    const webrtc::AudioLayers layer = text == "wave"    ? webrtc::kAudioWindowsWave
                                      : text == "core"  ? webrtc::kAudioWindowsCore
                                      : text == "alsa"  ? webrtc::kAudioLinuxAlsa
                                      : text == "pulse" ? webrtc::kAudioLinuxPulse
                                                        : webrtc::kAudioPlatformDefault;
    // The audio layer can be chosen only before Init. The wrapper lives for this block alone and
    // releases its interface at the end of it.
    Wrapper<webrtc::VoEHardware> hardware(*this);
    hardware->SetAudioDeviceLayer(layer);
  }
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL) << kName << "Initializing voice_base_";
  if ((*voe_base_)->Init(nullptr, nullptr) != 0) NORV_THROW(VoipEngineRtp, "voice_base_->Init()");
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL) << kName << "Calling voice_base_->RegisterVoiceEngineObserver";
  if ((*voe_base_)->RegisterVoiceEngineObserver(*this) != 0)
    NORV_THROW(VoipEngineRtp, "(*voe_base_)->RegisterVoiceEngineObserver");
  char version[1024] = {};
  (*voe_base_)->GetVersion(version);
  NORV_LOG(norv::log::INFO, norv::log::GENERAL) << "Instatiated VoiceEngine version: " << version;
  auto& manager = VoipEngineMgr::Instance();
  manager.IncObject(manager.num_rtp_);
  // Last step, after all that can throw, so the destructor lowers the count only for an engine
  // that raised it.
  counted_ = true;
}

RtpImpl::~RtpImpl() {
  {
    std::lock_guard<std::mutex> lock(g_watchdog_mutex);
    // A newer engine may have taken the place already; it must stay current when an older one
    // goes.
    if (g_current == this) g_current = nullptr;
  }
  // The order matters: the observer is this object and is removed first, then the engine is
  // terminated, and the interface is released before the engine it came from is deleted.
  if (voe_base_) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << "norv::impl::RtpImpl::~RtpImpl: Releasing voice_base_";
    (*voe_base_)->DeRegisterVoiceEngineObserver();
    (*voe_base_)->Terminate();
    voe_base_.reset();
  }
  if (voice_engine_) {
    // The log proxy is a member of this object, so the library must drop its pointer before the
    // member is gone.
    webrtc::VoiceEngine::SetTraceCallback(nullptr);
    voice_engine_.reset();
  }
  // Only an engine that was counted is uncounted: a failed Initialize
  // leaves the count as it found it.
  if (counted_) {
    auto& manager = VoipEngineMgr::Instance();
    manager.DecObject(manager.num_rtp_);
  }
}

std::shared_ptr<VoipEngineRtp::RtpSession> RtpImpl::CreateSession(const std::weak_ptr<SipSession>& owner,
                                                                  const std::string& localIp, uint16_t rtpPort,
                                                                  uint16_t rtcpPort) {
  // The session receives a shared pointer to this engine, so the engine must itself be owned by a
  // shared_ptr, as Create makes it.
  auto session = std::make_shared<RtpSessionImpl>(shared_from_this(), owner, localIp, rtpPort, rtcpPort);
  session->Init();
  return session;
}

// Appends to the list given and compares names with what it already holds. A failing device call
// throws, and entries added before that stay in the list.
void RtpImpl::EnumAudioDevices(DeviceList& devices, bool recording) {
  static const char* kName = "norv::impl::RtpImpl::EnumAudioDevices: ";
  std::set<std::string> blacklist;
  {
    // Works on a copy, so that black-listing a device does not wait for the slow device queries
    // below.
    std::lock_guard<std::mutex> lock(blacklist_mutex_);
    blacklist = recording ? mic_blacklist_ : speaker_blacklist_;
  }
  Wrapper<webrtc::VoEHardware> hardware(*this);
  int count = 0;
  if (recording ? hardware->GetNumOfRecordingDevices(count) : hardware->GetNumOfPlayoutDevices(count))
    NORV_THROW(VoipEngineRtp, recording ? "GetNumOfRecordingDevices" : "GetNumOfPlayoutDevices");
  for (int index = 0; index < count; ++index) {
    char name[128] = {}, uuid[128] = {};
    if (recording ? hardware->GetRecordingDeviceName(index, name, uuid)
                  : hardware->GetPlayoutDeviceName(index, name, uuid))
      NORV_THROW(VoipEngineRtp, recording ? "GetRecordingDeviceName" : "GetPlayoutDeviceName");
    name[127] = uuid[127] = '\0';
    if (blacklist.count(uuid)) {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
          << kName << "Excluding black-listed device #" << index << " " << uuid << " from device-enumeration!";
      continue;
    }
    std::string unique = name;
    // With "USB" and "USB 2" listed, another "USB" becomes "USB 2" and then "USB 3". After seven
    // changes, or when the name cannot be changed, it is used as it is, even if taken.
    for (int attempt = 0; attempt < 7; ++attempt) {
      bool taken = false;
      for (const Device& device : devices) taken = taken || device.name == unique;
      if (!taken || !Uniquify(unique)) break;
    }
    if (QueryAudioDevive::IsDeviceActive(uuid)) {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << (recording ? " Input" : " Output") << " [" << index
                                                     << ": " << unique << " (" << uuid << ")]";
      // The index is the voice engine's own, so it has gaps where devices were excluded and is not
      // a position in this list.
      devices.push_back({index, unique, uuid});
    } else {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
          << kName << "Excluding the audio-device " << uuid << " from the enumeration because it's not active.";
    }
  }
}

void RtpImpl::BlacklistMic(const std::string& uuid) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "norv::impl::RtpImpl::BlacklistMic: Black-listing mic device "
                                                 << uuid;
  std::lock_guard<std::mutex> lock(blacklist_mutex_);
  mic_blacklist_.insert(uuid);
}

void RtpImpl::BlacklistSpeaker(const std::string& uuid) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::RtpImpl::BlacklistSpeaker: Black-listing speaker device " << uuid;
  std::lock_guard<std::mutex> lock(blacklist_mutex_);
  speaker_blacklist_.insert(uuid);
}

// Sorts errors three ways: codes below 10001 are only logged, a lost device goes to the handler,
// and the rest hang up the call once.
void RtpImpl::CallbackOnError(int channel, int errCode) {
  static const char* kName = "norv::impl::RtpImpl::CallbackOnError: ";
  if (errCode < 10001) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kName << "Received error code " << errCode << " from channel " << channel
        << ". This is a non-critical error-code, so I will not really do anything about it.";
    return;
  }
  if (auto engine = voip_engine_.lock()) {
    // 10019 stands for the speaker and 10020 for the microphone. If the VoIP engine is already
    // gone, these codes fall through to the hangup part.
    if (errCode == 10019 || errCode == 10020) {
      const bool microphone = errCode == 10020;
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kName << "It seems like I have lost my " << (microphone ? "mic" : "speaker")
          << " device. I will notify the VoipEngine and await further action.";
      // The task owns a reference to the VoIP engine, which keeps it alive until then. The handler
      // is read when the task runs, so one set in the meantime is the one called.
      PostTask([engine, microphone] {
        DeviceLost handler;
        {
          std::lock_guard<std::mutex> lock(g_hooks_mutex);
          handler = g_device_lost;
        }
        if (handler) handler(engine, microphone);
      });
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(hangup_mutex_);
    // Errors may come in bursts; the flag is tested and set under one lock, so only the first
    // posts a hangup.
    if (hung_up_) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL) << kName << "Received error code " << errCode << " from channel "
                                                    << channel << ". I have already tried to shut down the call.";
      return;
    }
    hung_up_ = true;
  }
  NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
      << kName << "Received error code " << errCode << " from channel " << channel << ". Shutting down the call.";
  // An engine already being destroyed has no call left to hang up.
  if (auto self = weak_from_this().lock()) PostTask([self] { self->DoHangup(1000, "Fatal audio error"); });
}

// Runs as a posted task, so a standard exception from Hangup is logged here and does not reach
// whoever runs the task.
void RtpImpl::DoHangup(int code, const std::string& reason) {
  static const char* kName = "norv::impl::RtpImpl::DoHangup: ";
  auto engine = voip_engine_.lock();
  if (!engine) return;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "Calling hangup. I have a pointer to VoiceEngine.";
  try {
    engine->Hangup(code, reason);
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "Done Calling hangup after error.";
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "Caught exception from Hangup(): " << e.what();
  }
}

void RtpImpl::ScheduleCheck(uint64_t chain) {
  // The timer holds only a weak reference, so a waiting check does not keep an engine alive. Each
  // check is a single shot and goes on only by calling this again.
  std::weak_ptr<RtpImpl> weak = weak_from_this();
  PostToTimer([weak, chain] { OnTimerMonitorRtpTraffic(weak, chain); }, kWatchdogPeriodMs);
}

void RtpImpl::StartMonitoringChannel(int channel, std::weak_ptr<int> counter) {
  if (!g_hook_set) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::RtpImpl::StartMonitoringChannel: No RTP Send callback is installed. Will not monitor outgoing "
           "RTP traffic.";
    return;
  }
  uint64_t chain;
  {
    std::lock_guard<std::mutex> lock(g_watchdog_mutex);
    monitored_channel_ = channel;
    sent_counter_ = std::move(counter);
    if (channel < 0) return;
    // Every start takes a new number, by which a late check of an earlier run is told from the
    // current one.
    chain = ++chains_;
    // The deadline starts at 0, meaning no packet yet, and the silence check skips that value; a
    // channel that has not begun to send gives no warning.
    tracker_ = std::make_unique<Tracker>(Tracker{NowMs(), 0, chain});
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::RtpImpl::StartMonitoringChannel: Startig to monitor RTP traffic on channel " << channel;
  ScheduleCheck(chain);
}

void RtpImpl::StopMonitoringChannel(int channel) {
  int monitored;
  {
    std::lock_guard<std::mutex> lock(g_watchdog_mutex);
    monitored = monitored_channel_;
    if (monitored == -1) return;
    // A stop for another channel leaves the monitoring as it is and is only logged, below and
    // outside the lock.
    if (channel == monitored) {
      monitored_channel_ = -1;
      tracker_.reset();
    }
  }
  if (channel == monitored) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::RtpImpl::StopMonitoringChannel: Stpping to monitor RTP traffic on channel " << channel;
  } else {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "norv::impl::RtpImpl::StopMonitoringChannel: Wrong channel. I have "
                                                   << monitored << " and channel=" << channel;
  }
}

// Called for every packet sent in the process. The lock is held through PacketSent, so the engine
// cannot get past the start of its destructor meanwhile; logging waits until it is released.
void RtpImpl::GlobalRtpOnSendCallback(int channel) {
  bool armed = false;
  {
    std::lock_guard<std::mutex> lock(g_watchdog_mutex);
    if (g_current) armed = g_current->PacketSent(channel);
  }
  if (armed) {
    NORV_LOG(norv::log::TRACE2, norv::log::GENERAL)
        << "norv::impl::RtpImpl::GlobalRtpOnSendCallback2: Setting new timeout on RTP packet timer";
  }
}

void RtpImpl::GlobalRtpOnSendCallback2(int channel) {
  bool armed;
  {
    std::lock_guard<std::mutex> lock(g_watchdog_mutex);
    armed = PacketSent(channel);
  }
  if (armed) {
    NORV_LOG(norv::log::TRACE2, norv::log::GENERAL)
        << "norv::impl::RtpImpl::GlobalRtpOnSendCallback2: Setting new timeout on RTP packet timer";
  }
}

// The caller must hold g_watchdog_mutex. Returns true when the packet was on the monitored channel
// and moved the deadline.
bool RtpImpl::PacketSent(int channel) {
  if (channel != monitored_channel_ || !tracker_) return false;
  // Counted from the start of the run: started at 5000 with a packet at 5400, the deadline is
  // 1400. A check at 6000 sees 1000 and is content; one at 7000 sees 2000 and warns.
  tracker_->deadlineMs = NowMs() - tracker_->startMs + kWatchdogPeriodMs;
  // The counter belongs to someone else; once it is gone, packets still move the deadline but are
  // no longer counted.
  if (auto counter = sent_counter_.lock()) ++*counter;
  return true;
}

void RtpImpl::OnTimerMonitorRtpTraffic(const std::weak_ptr<RtpImpl>& engine, uint64_t chain) {
  // If the engine is gone the chain ends here, since nothing schedules the next check.
  if (auto strong = engine.lock()) strong->OnTimerMonitorRtpTraffic2(chain);
}

void RtpImpl::OnTimerMonitorRtpTraffic2(uint64_t chain) {
  bool silent;
  int channel;
  {
    std::lock_guard<std::mutex> lock(g_watchdog_mutex);
    // A stop and a start within one period leave the old run's check
    // pending; only the new run's chain goes on.
    if (!tracker_ || tracker_->chain != chain) return;
    silent = tracker_->deadlineMs != 0 && NowMs() - tracker_->startMs > tracker_->deadlineMs;
    channel = monitored_channel_;
  }
  if (silent) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::RtpImpl::OnTimerMonitorRtpTraffic2: No packets are sent on channel " << channel
        << " in the last " << kWatchdogPeriodMs << " milliseconds (or more).";
  }
  // Silence does not end the chain: the warning repeats at every check until a packet is sent or
  // the monitoring stops.
  ScheduleCheck(chain);
}

}  // namespace norv::impl
