#include "voip/SipSessionImpl.h"

#include <sofia-sip/msg_header.h>
#include <sofia-sip/nta_tag.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_alloc.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>
#include <sofia-sip/url.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "log/Log.h"
#include "net/TlsContext.h"
#include "platform/Fs.h"
#include "platform/NetAddress.h"
#include "platform/Text.h"
#include "transport/GetClientTransport.h"
#include "transport/Pipeline.h"
#include "transport/TransportServerConfig.h"
#include "voip/CallInfo.h"
#include "voip/SipPipeAdapter.h"
#include "voip/SipUri.h"
#include "voip/Timestamp.h"
#include "voip/VoipEngine.h"
#include "voip/SipSessionImplStun.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

// The user agent layer's log, exported by the library without a header.
extern "C" su_log_t nua_log[];

namespace norv::impl {

namespace {

std::atomic<int> g_instances{0};
// Whole seconds of the call at the last push of its information, shared by
// all sessions as the tick compares it.
std::atomic<int64_t> g_quality_mark{0};
std::mutex g_timer_maker_mutex;
SipImpl::SipSessionImpl::TimerMaker g_timer_maker;

// Where the system keeps its trusted certificate authorities (Debian's
// ca-certificates bundle).
constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// The certificate folders of this process. Each is held under a shared lock
// on the folder itself while it is the current one or a session's user agent
// was made with it: a client removes only folders that no process holds.
struct HeldFolder {
  int fd = -1;
  int users = 0;
};
struct CertificateFolders {
  std::mutex mutex;
  // The key (configured file, process-wide authorities) and its folder.
  std::optional<std::pair<std::string, std::string>> prepared;
  std::map<std::string, HeldFolder> held;
};
CertificateFolders& Folders() {
  static CertificateFolders folders;
  return folders;
}

constexpr char kCertificateFolderPrefix[] = "sip-tls-";

// Writing a folder and removing others exclude each other among the user's
// clients, so that a folder is never removed between its making and its lock.
// The lock is on the private temporary folder itself.
class FolderSweepLock {
 public:
  explicit FolderSweepLock(const std::string& temp)
      : fd_(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderSweepLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderSweepLock(const FolderSweepLock&) = delete;
  FolderSweepLock& operator=(const FolderSweepLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool HoldFolder(HeldFolder& held, const std::string& folder) {
  if (held.fd >= 0) return true;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    return false;
  }
  held.fd = fd;
  return true;
}

// Removes folder unless a process holds it. Under the sweep lock.
void RemoveUnheldFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  ::close(fd);
}

// Lets go of a folder that is neither current nor used; true when it may
// be removed (unless another process holds it). Under the folders' mutex.
bool LetGoIfUnused(CertificateFolders& folders, const std::string& folder) {
  const auto found = folders.held.find(folder);
  if (found == folders.held.end() || found->second.users > 0) return false;
  if (folders.prepared && folders.prepared->second == folder) return false;
  if (found->second.fd >= 0) ::close(found->second.fd);
  folders.held.erase(found);
  return true;
}

void DestroyHome(su_home_t* home) {
  su_home_deinit(home);
  su_home_unref(home);
  delete home;
}

su_home_t* MakeHome() {
  auto* home = new su_home_t{};
  if (su_home_init(home) != 0) {
    delete home;
    NORV_THROW(SipSession, "su_home_init");
  }
  return home;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

std::string EventName(int event) {
  std::ostringstream name;
  SipImpl::NuaEventName(name, event);
  return name.str();
}

// The To header of a call to target in home; null when the library cannot
// read it.
sip_to_t* MakeTo(su_home_t* home, const std::string& target) {
  sip_to_t* to = sip_to_make(home, ("<" + target + ">").c_str());
  if (to != nullptr && url_sanitize(to->a_url) != 0) {
    su_free(home, to);
    return nullptr;
  }
  return to;
}

// Seconds of the settings as the SIP stack's 32-bit milliseconds. A value
// whose milliseconds do not fit, or a negative one, would wrap into some
// other interval (4294968 s into 704 ms): the default instead.
unsigned StackMilliseconds(int32_t seconds, int32_t fallback, const char* key) {
  constexpr int64_t kMost = std::numeric_limits<uint32_t>::max() / 1000;
  if (seconds >= 0 && seconds <= kMost) return static_cast<unsigned>(seconds) * 1000u;
  NORV_LOG(norv::log::WARN, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::CreateUserAgent: [Audio] " << key << " of " << seconds
      << " seconds is outside 0-" << kMost << "; using " << fallback;
  return static_cast<unsigned>(fallback) * 1000u;
}

std::string TagText(tagi_t const* tags) {
  std::ostringstream text;
  for (tagi_t const* tag = tags; tag != nullptr && tag->t_tag != nullptr; tag = tl_next(tag)) {
    char line[256];
    if (t_snprintf(tag, line, sizeof line) > 0) text << line << " ";
  }
  return text.str();
}

}  // namespace

// The session's user agent with what its shutdown needs. The library's
// callback gets it as magic, so it outlives the session until the agent is
// destroyed on the event thread.
struct SipImpl::SipSessionImpl::UserAgent {
  std::weak_ptr<SipImpl> parent;
  std::weak_ptr<UserAgent> self;
  // Event thread only.
  nua_t* nua = nullptr;
  bool shutdown_started = false;
  std::mutex mutex;
  std::condition_variable cond;
  // Under mutex: the agent has been destroyed.
  bool gone = false;
  // Event thread only: runs once the agent is destroyed.
  std::function<void()> on_gone;
  // Event thread only: the agent itself from its shutdown until destroyed.
  std::shared_ptr<UserAgent> until_destroyed;

  static void OnEvent(nua_event_t event, int status, char const* phrase, nua_t* nua, nua_magic_t* magic,
                      nua_handle_t* handle, nua_hmagic_t* handleMagic, sip_t const* sip, tagi_t tags[]);
  // On the event thread once its shutdown is final: destroys the library's
  // agent and tells whoever waits for that.
  void Destroy();

  // On the event thread.
  void StartShutdown() {
    if (nua == nullptr || shutdown_started) return;
    shutdown_started = true;
    // The library calls back with this agent until it is destroyed, which
    // the session, let go meanwhile, may no longer wait for.
    until_destroyed = self.lock();
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Shutdown: Calling nua_shutdown";
    nua_shutdown(nua);
  }
  bool IsGone() {
    std::lock_guard<std::mutex> lock(mutex);
    return gone;
  }
  // The session an event belongs to: its operation's, or for events of the
  // agent itself the stack's current session when this agent is its. Other
  // handles are none of the session's.
  std::shared_ptr<SipSessionImpl> Session(nua_hmagic_t* handleMagic, bool ofAgent) {
    // Operations are destroyed on this thread, so the magic is alive.
    if (handleMagic != nullptr)
      return static_cast<Operation*>(handleMagic)->GetSession()->weak_from_this().lock();
    if (!ofAgent) return nullptr;
    std::shared_ptr<SipImpl> owner = parent.lock();
    auto current = owner ? std::dynamic_pointer_cast<SipSessionImpl>(owner->CurrentSession()) : nullptr;
    return current && current->nua_.get() == this ? current : nullptr;
  }
};

// The texts the transport-library record points into.
struct SipImpl::SipSessionImpl::TransportLibStrings {
  std::string server_host, tls_host, proxy_host, proxy_user, proxy_password;
};

void SipImpl::SipSessionImpl::UserAgent::OnEvent(nua_event_t event, int status, char const* phrase,
                                                 nua_t* nua, nua_magic_t* magic, nua_handle_t* handle,
                                                 nua_hmagic_t* handleMagic, sip_t const* sip, tagi_t tags[]) {
  auto* agent = static_cast<UserAgent*>(magic);
  // A request outside any dialog carries no To tag; a re-INVITE always does.
  const bool newDialog = sip == nullptr || sip->sip_to == nullptr || sip->sip_to->a_tag == nullptr;
  if (event == nua_i_invite && handleMagic == nullptr && handle != nullptr && newDialog) {
    // A new dialog: a caller other than this call's peer. Turned away at
    // once rather than left waiting for a time-out with its handle kept.
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnNuaIInvite: Ignoring incoming invite.";
    nua_respond(handle, 486, "Busy Here", TAG_END());
    nua_handle_destroy(handle);
    return;
  }
  if (IsLogEnabled(norv::log::TRACE1, norv::log::GENERAL)) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnNuaEvent: " << EventName(event) << " " << status << " "
        << (phrase != nullptr ? phrase : "");
  }
  if (g_instances.load() < 1) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnCallback: "
        << "*** Callback called for non-existant instance of SipSessionImpl."
        << " Callback called with event=" << EventName(event) << ", status=" << status
        << ", phrase=" << (phrase != nullptr ? phrase : "NULL") << " tags are: " << TagText(tags);
  } else if (std::shared_ptr<SipSessionImpl> session =
                 agent != nullptr
                     ? agent->Session(handleMagic, handle == nullptr || handle == nua_default(nua))
                     : nullptr) {
    try {
      session->OnCallback(event, status, phrase, handleMagic, sip, tags);
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::OnCallback: Caught unexpected exception: " << e.what();
    }
  }
  // The agent's own end, whether or not its session still lives.
  if (agent == nullptr || event != nua_r_shutdown || status < 200) return;
  // The agent may not be destroyed inside its own callback: at the loop's
  // next turn, or as the loop ends should that come first.
  std::shared_ptr<SipImpl> parent = agent->parent.lock();
  std::shared_ptr<UserAgent> self = agent->self.lock();
  bool scheduled = false;
  if (parent && self) {
    try {
      parent->AddTimer([self] { self->Destroy(); }, 1, false, true);
      scheduled = true;
    } catch (const std::exception&) {
    }
  }
  if (!scheduled) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnNuaEvent: Cannot schedule the user agent's destruction";
  }
}

void SipImpl::SipSessionImpl::UserAgent::Destroy() {
  if (nua != nullptr) nua_destroy(nua);
  nua = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    gone = true;
    cond.notify_all();
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::OnNuaEvent: The user agent has shut down";
  if (std::shared_ptr<SipImpl> owner = parent.lock()) {
    owner->OnSessionShutDown([this](const SipSession& session) {
      const auto* impl = dynamic_cast<const SipSessionImpl*>(&session);
      return impl != nullptr && impl->nua_.get() == this;
    });
  }
  std::function<void()> goneTask = std::move(on_gone);
  on_gone = nullptr;
  // Kept to the end of this call by its timer's task.
  until_destroyed.reset();
  if (goneTask) goneTask();
}

SipImpl::SipSessionImpl::SipSessionImpl(SipImpl& parent, const std::string& hint, bool sip_over_transport_lib)
    : home_(MakeHome(), &DestroyHome), parent_(parent.shared_from_this()), hint_(hint) {
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  credentials_.user = settings.sip_auth_user_;
  credentials_.password = settings.sip_auth_password_;
  if (sip_over_transport_lib) UseTransportLibForSip();
  const int count = ++g_instances;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::SipSessionImpl: I now have " << count
      << " instances of SipSessionImpl";
  counted_ = true;
  try {
    transport_ = transport::HoldClientTransport();
    if (!transport_) NORV_THROW(SipSession, "No client transport");
    callback_sequencer_ = transport_->CreatePipeline();
    VoipEngineConfig::Instance().Update([](VoipEngineSettings& fields) {
      if (fields.aec_off_devices_.empty()) fields.aec_off_devices_ = {"Chat 150", "Chat 160", "Chat 170"};
    });
    SetLocalIp();
    CreateUserAgent(settings);
    rtp_local_ip_ = settings.rtp_local_ip_addr_.empty() ? local_ip_ : settings.rtp_local_ip_addr_;
    rtp_port_ = static_cast<uint16_t>(settings.rtp_local_port_);
    rtcp_port_ = static_cast<uint16_t>(settings.rtcp_local_port_);
    for (uint16_t* port : {&rtp_port_, &rtcp_port_}) {
      if (*port != 0) continue;
      *port = GetFreeUdpPort(rtp_local_ip_, 10000, 40000, true);
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::SipSessionImpl: Using UDP port " << *port << " on IP "
          << rtp_local_ip_ << (port == &rtp_port_ ? " for RTP" : " for RTCP");
    }
  } catch (...) {
    // A half-made session still shuts its agent down and uncounts itself.
    TearDown();
    throw;
  }
  VoipEngineMgr& manager = VoipEngineMgr::Instance();
  manager.IncObject(manager.num_sip_sessions_);
  in_manager_ = true;
}

SipImpl::SipSessionImpl::~SipSessionImpl() {
  TearDown();
  if (in_manager_) {
    VoipEngineMgr& manager = VoipEngineMgr::Instance();
    manager.DecObject(manager.num_sip_sessions_);
  }
}

void SipImpl::SipSessionImpl::TearDown() {
  try {
    Shutdown();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::~SipSessionImpl: Caught exception from Shutdown(): " << e.what();
  }
  WaitForAgentGone();
  ReleaseCertificateFolder(certificate_folder_);
  certificate_folder_.clear();
  pipe_adapter_.reset();
  if (callback_sequencer_) {
    callback_sequencer_->Stop();
    callback_sequencer_.reset();
  }
  transport_.reset();
  done_waiter_.Release();
  if (counted_) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int count = --g_instances;
    counted_ = false;
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::~SipSessionImpl: I now have " << count
        << " instances of SipSessionImpl";
  }
}

void SipImpl::SipSessionImpl::WaitForAgentGone() {
  if (!nua_) return;
  std::shared_ptr<SipImpl> parent = parent_.lock();
  // On the event thread the agent's end comes later, at the loop's next turns.
  if (!parent || parent->IsEventThread()) return;
  std::unique_lock<std::mutex> lock(nua_->mutex);
  while (!nua_->gone) {
    if (parent->GetState() == DEAD) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::~SipSessionImpl: The SIP event loop ended before the user "
             "agent shut down";
      return;
    }
    nua_->cond.wait_for(lock, std::chrono::milliseconds(100));
  }
}

std::string SipImpl::SipSessionImpl::PrepareCertificateFolder(const std::string& extraCaFile) {
  // Written once per process and configured file: the settings do not change
  // while calls run, and the bundle is large.
  // The authorities the client's settings trust for every TLS peer
  // ([Security] CAfile and CApath) count here as well.
  const std::string processWide = net::TlsContext::Instance().AddedAuthoritiesPem();
  const std::string key = extraCaFile + '\n' + processWide;
  CertificateFolders& folders = Folders();
  std::lock_guard<std::mutex> lock(folders.mutex);
  auto& prepared = folders.prepared;
  if (prepared && prepared->first == key) {
    ++folders.held[prepared->second].users;
    return prepared->second;
  }
  const std::string temp = plat::fs::TempDir();
  if (temp.empty()) return {};
  std::string bundle = ReadFile(kSystemCaBundle) + "\n" + processWide;
  if (!extraCaFile.empty()) {
    const std::string extra = ReadFile(extraCaFile);
    if (extra.empty()) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::SipSessionImpl: Cannot read the SIP TLS CA file " << extraCaFile;
    }
    bundle += "\n" + extra;
  }
  // One folder per content: clients with other settings keep their own.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bundle) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  char name[32];
  std::snprintf(name, sizeof name, "sip-tls-%016llx", static_cast<unsigned long long>(hash));
  const std::string folder = temp + name;
  // Without the folder TLS calls fail their verification: the log says why.
  const char* const kWhere = "norv::impl::SipImpl::SipSessionImpl::PrepareCertificateFolder: ";
  const FolderSweepLock sweep(temp);
  if (!plat::fs::MakeDirs(folder, 0700)) {
    const int error = errno;
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kWhere << "Cannot create the folder " << folder << ": " << FormatErrno(error);
    return {};
  }
  // Written whole, then renamed: a reader never sees half a file.
  const std::string target = folder + "/cafile.pem";
  plat::fs::ReplaceOptions options;
  options.mode = 0600;
  options.durable = false;  // made afresh by the next run that needs it
  if (!plat::fs::ReplaceFile(target, bundle.data(), bundle.size(), options)) {
    const int error = errno;
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kWhere << "Cannot write the TLS authorities to " << target << ": " << FormatErrno(error);
    return {};
  }
  HeldFolder& held = folders.held[folder];
  if (!HoldFolder(held, folder)) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL) << kWhere << "Cannot lock the folder " << folder;
  }
  ++held.users;
  const std::optional<std::pair<std::string, std::string>> previous = prepared;
  prepared.emplace(key, folder);
  // One folder per live bundle: the one before goes once no call uses it,
  // and so do those that earlier clients left and none holds.
  if (previous && previous->second != folder && LetGoIfUnused(folders, previous->second) && sweep.Held()) {
    RemoveUnheldFolder(previous->second);
  }
  if (sweep.Held()) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
      const std::string path = entry.path().string();
      if (path != folder && entry.path().filename().string().rfind(kCertificateFolderPrefix, 0) == 0 &&
          entry.is_directory(error) && !entry.is_symlink(error) && folders.held.count(path) == 0) {
        RemoveUnheldFolder(path);
      }
    }
  }
  return folder;
}

void SipImpl::SipSessionImpl::ReleaseCertificateFolder(const std::string& folder) {
  if (folder.empty()) return;
  CertificateFolders& folders = Folders();
  std::lock_guard<std::mutex> lock(folders.mutex);
  const auto found = folders.held.find(folder);
  if (found == folders.held.end() || found->second.users == 0) return;
  --found->second.users;
  if (!LetGoIfUnused(folders, folder)) return;
  const FolderSweepLock sweep(folder.substr(0, folder.find_last_of('/') + 1));
  if (sweep.Held()) RemoveUnheldFolder(folder);
}

bool SipImpl::SipSessionImpl::IsTlsTarget(const std::string& target) {
  const std::optional<SipUri> uri = SipUri::Parse(target);
  return uri && uri->IsTls();
}

void SipImpl::SipSessionImpl::CreateUserAgent(const VoipEngineSettings& settings) {
  std::string sipUrl, sipsUrl;
  const bool bind = !local_ip_.empty();
  // A TLS listener costs a TLS context, the authorities loaded into it, per
  // session: only the session of a TLS call sets one up.
  const bool tls = bind && IsTlsTarget(hint_);
  if (bind) {
    sipUrl = "sip:" + local_ip_ + ":0";
    if (tls) sipsUrl = "sips:" + local_ip_ + ":0";
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::SipSessionImpl: Binding to: " << sipUrl
        << (tls ? " and " + sipsUrl : std::string());
  }
  // Outgoing TLS is verified, also without a local address: the system's
  // authorities plus a configured one, and the certificate must name the
  // host connected to.
  const std::string certificates = PrepareCertificateFolder(settings.sip_tls_ca_file_);
  certificate_folder_ = certificates;
  const int verify = TPTLS_VERIFY_OUT | TPTLS_VERIFY_SUBJECTS_OUT;
  // A refused certificate closes the connection without an error code, and
  // the library reports such a close to the requests waiting on it only
  // when told to: else a call to a server that fails verification waits
  // for its request's time-out, half a minute, before it fails.
  const bool tlsTarget = IsTlsTarget(hint_);
  const int refresher = settings.sip_session_refresh_mode_ >= 0 && settings.sip_session_refresh_mode_ <= 3
                            ? settings.sip_session_refresh_mode_
                            : 0;
  std::shared_ptr<SipImpl> parent = GetParent();
  pipe_adapter_ = SipPipeAdapter::ForSession(GetTransportLibSipConfig(), hint_, settings, parent, callback_sequencer_);
  const std::string outboundProxy = pipe_adapter_ ? pipe_adapter_->ProxyUri() : "";
  // Whole messages are masked only on their way into the program's log; the
  // library's own log would print them, credentials and room key included,
  // to the standard error.
  const bool messageLog = settings.sip_message_log_ && settings.proxy_sip_log_;
  if (settings.sip_message_log_ && !messageLog) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::SipSessionImpl: The SIP message log stays off: it needs the "
           "library's log in the program's log (ProxySipLog)";
  }
  const VoipEngineSettings defaults;
  const unsigned keepAliveMs =
      StackMilliseconds(settings.sip_keep_alive_, defaults.sip_keep_alive_, "SipKeepAlive");
  const unsigned pingPongMs =
      StackMilliseconds(settings.sip_ping_pong_, defaults.sip_ping_pong_, "SipPingPong");
  auto agent = std::make_shared<UserAgent>();
  agent->parent = parent;
  agent->self = agent;
  // Made on the event thread: the library's objects belong to its loop.
  parent->PostTask([&, agent] {
    su_llog(nua_log, 0, "Custom Sofia Sip Build: calling nua_create\n");
    su_llog(nua_log, 0, "Custom Sofia Sip Build: calling tl_adup\n");
    agent->nua = nua_create(
        parent->GetRoot(), &UserAgent::OnEvent, agent.get(), TAG_IF(bind, NUTAG_URL(sipUrl.c_str())),
        TAG_IF(tls, NUTAG_SIPS_URL(sipsUrl.c_str())), TPTAG_TLS_VERIFY_POLICY(verify),
        TAG_IF(tlsTarget, TPTAG_SDWN_ERROR(1)),
        TAG_IF(!outboundProxy.empty(), NUTAG_PROXY(outboundProxy.c_str())),
        TAG_IF(bind, TPTAG_KEEPALIVE(20000)), TPTAG_TLS_VERIFY_POLICY(verify),
        SOATAG_AF(SOA_AF_IP4_ONLY), NTATAG_TLS_RPORT(1), NTATAG_CLIENT_RPORT(1), NTATAG_TCP_RPORT(1),
        TPTAG_LOG(messageLog ? 1 : 0), NUTAG_SESSION_REFRESHER(refresher),
        NUTAG_UPDATE_REFRESH(settings.sip_session_refresh_update_ ? 1 : 0),
        NUTAG_SESSION_TIMER(static_cast<unsigned>(settings.sip_session_timeout_)),
        NUTAG_MIN_SE(static_cast<unsigned>(settings.sip_session_min_timeout_)),
        NUTAG_REFRESH_WITHOUT_SDP(settings.sip_refresh_without_sdp_ ? 1 : 0),
        TPTAG_KEEPALIVE(keepAliveMs), TPTAG_PINGPONG(pingPongMs),
        TAG_IF(!certificates.empty(), TPTAG_CERTIFICATE(certificates.c_str())), TPTAG_TLS_VERIFY_DEPTH(9),
        TAG_END());
    su_llog(nua_log, 0, "Custom Sofia Sip Build: done with tl_adup\n");
  });
  if (agent->nua == nullptr) {
    // Nothing to shut down.
    agent->gone = true;
    NORV_THROW(SipSession, "nua_create");
  }
  nua_ = agent;
  tls_listener_ = tls;
  if (!settings.user_agent_.empty()) {
    user_agent_ = settings.user_agent_ + "-" + os_;
    NORV_LOG(norv::log::TRACE3, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::SipSessionImpl: Setting User-agent header to " << user_agent_;
  }
  const std::string sdpAddress = settings.sip_local_ip_addr_;
  parent->PostTask([&, agent] {
    if (!user_agent_.empty()) nua_set_params(agent->nua, NUTAG_USER_AGENT(user_agent_.c_str()), TAG_END());
    if (!sdpAddress.empty()) nua_set_params(agent->nua, SOATAG_ADDRESS(sdpAddress.c_str()), TAG_END());
    nua_set_params(agent->nua, SOATAG_AF(SOA_AF_IP4_ONLY), TAG_END());
  });
}

uint16_t SipImpl::SipSessionImpl::GetFreeUdpPort(const std::string& ip, uint16_t low, uint16_t high,
                                                 bool evenOnly) {
  // Seeded afresh each time; the used set keeps two quick calls apart.
  std::seed_seq seed{std::random_device{}(),
                     static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 120; ++attempt) {
    const int number = pick(generator);
    if (evenOnly && number % 2 != 0) {
      NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::GetFreeUdpPort: Skipping odd number " << number;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (used_ports_.count(static_cast<uint16_t>(number)) != 0) continue;
    }
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::GetFreeUdpPort: Trying to bind to port " << number << " on IP "
        << ip;
    const int socket = plat::net::OpenBoundUdpSocket(ip, static_cast<uint16_t>(number));
    if (socket < 0) continue;
    ::close(socket);
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::GetFreeUdpPort: Found a free UDP port bind to (" << number
        << ") on IP " << ip;
    std::lock_guard<std::mutex> lock(mutex_);
    used_ports_.insert(static_cast<uint16_t>(number));
    return static_cast<uint16_t>(number);
  }
  NORV_THROW(SipSession, "Unable to find any suatible UDP port to bind to");
}

void SipImpl::SipSessionImpl::UseTransportLibForSip() {
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  std::lock_guard<std::mutex> lock(mutex_);
  if ((settings.transport_server_address_.empty() && settings.tls_transport_server_address_.empty()) ||
      settings.transports_ == 0) {
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::UseTransportLibForSip: I will use the default, built-in "
           "transport for SIP";
    transport_lib_sip_config_.reset();
    transport_lib_strings_.reset();
    return;
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::UseTransportLibForSip: I will use the Transport Library for SIP";
  // The record's texts point into copies the session keeps, not into the
  // shared settings, which other threads may rewrite.
  transport_lib_strings_ = std::make_unique<TransportLibStrings>(
      TransportLibStrings{settings.transport_server_address_, settings.tls_transport_server_address_,
                          settings.proxy_host_, settings.proxy_user_, settings.proxy_password_});
  TransportLibSipConfig config{};
  config.server_host = transport_lib_strings_->server_host.c_str();
  config.server_port = settings.transport_server_port_;
  config.tls_host = transport_lib_strings_->tls_host.c_str();
  config.tls_port = settings.tls_transport_server_port_;
  config.proxy_host = transport_lib_strings_->proxy_host.c_str();
  config.proxy_port = settings.proxy_port_;
  config.proxy_user = transport_lib_strings_->proxy_user.c_str();
  config.proxy_password = transport_lib_strings_->proxy_password.c_str();
  config.allowed_kinds = static_cast<uint32_t>(settings.transports_);
  config.proxy_tls = settings.proxy_tls_ ? 1 : 0;
  transport_lib_sip_config_ = config;
}

void SipImpl::SipSessionImpl::SetLocalIp() {
  const std::string configured = VoipEngineConfig::Instance().Get(&VoipEngineSettings::sip_local_ip_addr_);
  if (!configured.empty()) {
    local_ip_ = configured;
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::SetLocalIp: Local IP overridden by configuration: " << local_ip_;
    return;
  }
  if (SetLocalIpFromHint()) return;
  const std::optional<std::string> name = plat::net::HostName();
  if (!name) return;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::SetLocalIp: Will try to deduce primary IP from hostname: " << *name;
  if (const std::optional<std::string> address = plat::net::ResolveFirstIPv4(*name)) {
    local_ip_ = *address;
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::SetLocalIp: Resolved primary IP from hostname: " << *name
        << " as " << local_ip_;
    return;
  }
  NORV_LOG(norv::log::WARN, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::SetLocalIp: Failed to resolve hostname " << *name
      << ". Will try to use the hostname in stead of IP address";
  local_ip_ = *name;
}

bool SipImpl::SipSessionImpl::SetLocalIpFromHint() {
  if (hint_.empty()) return false;
  if (IsSipOverTransportLib()) {
    local_ip_ = "127.0.0.1";
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::SetLocalIpFromHint: Using 127.0.0.1 for localip bind as our "
           "target is the norv transport localhost pipe.";
    return true;
  }
  const std::string host = HintHost(hint_);
  if (host.empty()) return false;
  const std::optional<plat::net::RouteChoice> route = plat::net::LocalAddressToward(host);
  if (!route) return false;
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::SetLocalIpFromHint: Best interface for address " << host << " is #"
      << route->ifIndex;
  local_ip_ = route->localAddr;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::SetLocalIpFromHint: The Best interface for address " << host
      << " is #" << route->ifIndex << " wich resolved to local IP " << local_ip_;
  return true;
}

std::shared_ptr<SipImpl> SipImpl::SipSessionImpl::GetParent() const {
  std::shared_ptr<SipImpl> parent = parent_.lock();
  if (!parent) NORV_THROW(SipSession, "No SipImpl parent");
  return parent;
}

su_root_s* SipImpl::SipSessionImpl::GetRoot() const { return GetParent()->GetRoot(); }

nua_s* SipImpl::SipSessionImpl::GetNua() const { return nua_ ? nua_->nua : nullptr; }

void SipImpl::SipSessionImpl::DiscoverPublicAddresses(std::function<void()> next) {
  const std::list<std::string> servers = VoipEngineConfig::Instance().Get(&VoipEngineSettings::stun_servers_);
  std::string server;
  for (const std::string& entry : servers) {
    if (!entry.empty()) {
      server = entry;
      break;
    }
  }
  if (server.empty()) {
    next();
    return;
  }
  SipImpl& parent = *GetParent();
  auto rtp = std::make_shared<Stun>(parent, server);
  auto rtcp = std::make_shared<Stun>(parent, server);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    after_stun_ = std::move(next);
    pending_stun_.insert(rtp);
    pending_stun_.insert(rtcp);
  }
  std::weak_ptr<SipSessionImpl> weak = shared_from_this();
  auto completion = [weak](PublicAddress SipSessionImpl::*target) {
    return [weak, target](const std::shared_ptr<Stun>& stun, bool success) {
      if (std::shared_ptr<SipSessionImpl> self = weak.lock()) self->OnStunComplete(stun, success, target);
    };
  };
  try {
    rtp->Resolve(rtp_local_ip_, rtp_port_, completion(&SipSessionImpl::public_rtp_));
    rtcp->Resolve(rtp_local_ip_, rtcp_port_, completion(&SipSessionImpl::public_rtcp_));
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_stun_.clear();
    after_stun_ = nullptr;
    throw;
  }
}

void SipImpl::SipSessionImpl::OnStunComplete(const std::shared_ptr<Stun>& stun, bool success,
                                             PublicAddress SipSessionImpl::*target) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::OnStunCompleteCb: Called with " << (success ? "success" : "faulure");
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_stun_.erase(stun) == 0) return;
    if (success) {
      (this->*target).ip = stun->GetPublicIp();
      (this->*target).port = stun->GetPublicPort();
    }
    if (pending_stun_.empty()) next = std::move(after_stun_);
  }
  if (!next) return;
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::OnStunCompleteCb: Done with STUN. Will now go on caling the other "
         "party";
  next();
}

SipImpl::SipSessionImpl::PublicAddress SipImpl::SipSessionImpl::GetPublicRtp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return public_rtp_;
}

SipImpl::SipSessionImpl::PublicAddress SipImpl::SipSessionImpl::GetPublicRtcp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return public_rtcp_;
}

std::string SipImpl::SipSessionImpl::GetLocalIp() const { return local_ip_; }
std::string SipImpl::SipSessionImpl::GetRtpLocalIp() const { return rtp_local_ip_; }
uint16_t SipImpl::SipSessionImpl::GetRtpPort() const { return rtp_port_; }
uint16_t SipImpl::SipSessionImpl::GetRtcpPort() const { return rtcp_port_; }
std::string SipImpl::SipSessionImpl::GetUserAgent() const { return user_agent_; }

std::optional<TransportLibSipConfig> SipImpl::SipSessionImpl::GetTransportLibSipConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transport_lib_sip_config_;
}

void SipImpl::SipSessionImpl::SetRtpSession(std::shared_ptr<VoipEngineRtp::RtpSession> rtp) {
  std::lock_guard<std::mutex> lock(mutex_);
  rtp_ = std::move(rtp);
}

int SipImpl::SipSessionImpl::InstanceCount() { return g_instances; }

SipSession::SessionState SipImpl::SipSessionImpl::GetSessionState() {
  if (!nua_ || nua_->IsGone()) return NUA_DEAD;
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void SipImpl::SipSessionImpl::Shutdown() {
  constexpr char kName[] = "norv::impl::SipImpl::SipSessionImpl::Shutdown: ";
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kName << "Shutting down SIP session";
  bool dead = !nua_ || nua_->IsGone();
  if (!dead) {
    std::lock_guard<std::mutex> lock(mutex_);
    dead = state_ == NUA_DEAD;
  }
  if (dead) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Shutdown: Called after death! Session shutdown is already completed.";
    return;
  }
  std::vector<std::shared_ptr<SipImpl::TimerData>> timers;
  std::set<std::shared_ptr<Stun>> discoveries;
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp;
  bool awaitAgent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != NUA_DEAD) state_ = NUA_SHUTTING_DOWN;
    timers.swap(timers_);
    // A discovery still under way goes with the call: its library handle
    // can only be freed on the loop, which may be gone by the destructor.
    discoveries.swap(pending_stun_);
    after_stun_ = nullptr;
    rtp.swap(rtp_);
    awaitAgent = await_nua_shutdown_;
  }
  // Taken out under the lock: a second shutdown finds none and closes nothing.
  if (rtp) {
    try {
      rtp->Close();
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::Shutdown: Caught exception while stopping media: " << e.what();
    }
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << "norv::impl::SipImpl::SipSessionImpl::Shutdown: Destroying rtp_";
    rtp.reset();
  }
  std::shared_ptr<UserAgent> agent = nua_;
  std::shared_ptr<SipImpl> parent = parent_.lock();
  if (!parent) {
    // No loop left to end the agent on: nobody may wait for it.
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "Releasing done_waiter_";
    done_waiter_.Release();
    return;
  }
  // Not waited for: the engine's shutdown calls this under its lock while the
  // loop may be ending.
  parent->PostTaskAsync([agent, timers, discoveries] {
    for (const std::shared_ptr<Stun>& stun : discoveries) stun->Close();
    // A timer without its task retires at its next turn.
    for (const std::shared_ptr<SipImpl::TimerData>& timer : timers) {
      // Still waiting in the library: it would have run later.
      if (timer->timer != nullptr && timer->callback) {
        NORV_LOG(norv::log::WARN, norv::log::GENERAL)
            << "norv::impl::SipImpl::SipSessionImpl::Shutdown: Clearing aborted timer";
      }
      timer->callback = nullptr;
      SipImpl::CancelTimer(*timer);
    }
    agent->StartShutdown();
  });
  // After an INVITE the end completes once the agent is gone (OnAgentGone).
  if (awaitAgent) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << kName << "Cannot complete session shutdown. Waiting for nua_r_shutdown event.";
  } else {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << kName << "No need to wait for nua_r_shutdown. Will complete the shutdown now";
  }
}

void SipImpl::SipSessionImpl::WaitForCallEnded() {
  constexpr char kName[] = "norv::impl::SipImpl::SipSessionImpl::WaitForCallEnded: ";
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "Waiting for call to end.";
  // The end's report is queued on the sequencer before the waiter opens, so
  // the sequencer is drained after the wait: stopped first, it would drop it.
  done_waiter_.Wait();
  {
    // Once: a stopped sequencer would never run the marker of a second drain.
    std::lock_guard<std::mutex> lock(drain_mutex_);
    if (callback_sequencer_ && !sequencer_drained_) {
      auto drained = std::make_shared<Waiter>(true);
      // Runs at once when called from the sequencer itself, which cannot wait.
      callback_sequencer_->DispatchCallback([drained] { drained->Release(); });
      drained->Wait();
      callback_sequencer_->Stop();
      sequencer_drained_ = true;
    }
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << kName << "Callback sequencer is done. Will now wait for the call itself to end.";
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "Done waiting for call to end.";
}

std::string SipImpl::SipSessionImpl::GetCallId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return call_id_;
}

bool SipImpl::SipSessionImpl::IsActive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_ && !hung_up_;
}

SsVoip::CallStates SipImpl::SipSessionImpl::GetCallState() {
  SsVoip::CallStates state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ending, whether or not the end was reported yet.
    if (hung_up_ || state_ >= NUA_HANGING_UP) {
      state = SsVoip::TERMINATED;
    } else if (active_) {
      state = SsVoip::CONNECTED;
    } else {
      state = invite_pending_ || placing_ ? SsVoip::CALLING : SsVoip::NOT_CONNECTED;
    }
  }
  NORV_LOG(norv::log::TRACE3, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::GetCallState: Call state is " << state;
  return state;
}

std::shared_ptr<VoipEngineRtp::RtpSession> SipImpl::SipSessionImpl::GetRtpSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtp_;
}

void SipImpl::SipSessionImpl::SetHangupCallback(SsVoip::HangupCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  hangup_cb_ = std::move(callback);
}

void SipImpl::SipSessionImpl::SetCallIdCallback(SsVoip::CallIdCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  call_id_cb_ = std::move(callback);
}

void SipImpl::SipSessionImpl::SetCallInfo(const std::shared_ptr<CallInfo>& info, SsVoip::CallInfoCallback push) {
  std::lock_guard<std::mutex> lock(mutex_);
  call_info_ = info;
  call_info_cb_ = std::move(push);
  if (!info) return;
  info->Set("UserAgent", user_agent_);
  info->Set("Os", os_);
}

void SipImpl::SipSessionImpl::SetCallQualityObserver(const std::shared_ptr<SsVoip::CallQualityObserver>& observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer;
}

std::shared_ptr<SsVoip::CallQualityObserver> SipImpl::SipSessionImpl::GetCallQualityObserver() {
  std::lock_guard<std::mutex> lock(mutex_);
  return observer_;
}

void SipImpl::SipSessionImpl::SetRtpOverTcp() {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::SetRtpOverTcp: Setting RTP over MUX for this call instance";
  std::lock_guard<std::mutex> lock(mutex_);
  rtp_over_mux_ = true;
}

bool SipImpl::SipSessionImpl::IsInvitePending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return invite_pending_;
}
void SipImpl::SipSessionImpl::Notify(Notifications notification) {
  if (notification != NOTIFY_NO_RTP_IN_CALL) return;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::Notify: Got NOTIFY_NO_RTP_IN_CALL notification.";
  try {
    OnNoRtpInCall();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Notify: Caught exception: " << e.what();
  }
}

bool SipImpl::SipSessionImpl::PeerAskedToCallLater() {
  std::lock_guard<std::mutex> lock(mutex_);
  return call_later_;
}

bool SipImpl::SipSessionImpl::IsSipOverTransportLib() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transport_lib_sip_config_.has_value();
}

void SipImpl::SipSessionImpl::PostCallbackTask(std::function<void()> task) {
  // A stopped sequencer would keep the task without ever running it.
  if (!callback_sequencer_ || sequencer_drained_) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::PostCallbackTask: No callback sequencer. Cannot post task!";
    return;
  }
  NORV_LOG(norv::log::TRACE2, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::PostCallbackTask: Posting task";
  callback_sequencer_->PostCallback(std::move(task));
}

// Calls.

namespace {

constexpr char kOnCallPhase1[] = "norv::impl::SipImpl::SipSessionImpl::OnCallPhase1: ";
constexpr char kOnCallPhase2[] = "norv::impl::SipImpl::SipSessionImpl::OnCallPhase2: ";
constexpr char kOnCallPhase3[] = "norv::impl::SipImpl::SipSessionImpl::OnCallPhase3: ";

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-.!%*_+`'~", c) != nullptr;
}

bool HasControl(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

std::string Unquoted(const std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

std::string Param(const msg_auth_t* challenge, const char* name) {
  const char* value = challenge != nullptr ? msg_params_find(challenge->au_params, name) : nullptr;
  return value != nullptr ? value : "";
}

}  // namespace

void SipImpl::SipSessionImpl::CheckTransports(const std::string& target) {
  const std::optional<SipUri> uri = SipUri::Parse(target);
  if (!uri || uri->Transports().size() <= 1) return;
  NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::Call: Refusing the target " << target
      << ": it names more than one transport";
  NORV_THROW(SipSession, "The target names more than one transport");
}

void SipImpl::SipSessionImpl::CheckCallInput(const std::string& target,
                                             const std::map<std::string, std::string>& headers) {
  const bool sipScheme = target.rfind("sip:", 0) == 0 || target.rfind("sips:", 0) == 0;
  // Angle brackets would end the To header's URI early.
  if (!sipScheme || target.find_first_of("?<>") != std::string::npos || HasControl(target)) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Call: Refusing the target " << target
        << ": only sip: and sips: URIs without headers are called";
    NORV_THROW(SipSession, "The target must be a sip: or sips: URI without headers");
  }
  CheckTransports(target);
  for (const auto& header : headers) {
    const bool token = !header.first.empty() &&
                       std::all_of(header.first.begin(), header.first.end(), IsTokenChar);
    if (token && !HasControl(header.second)) continue;
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Call: Refusing the call: the header "
        << (token ? "value of " + header.first + " holds a control character" : "name is not a SIP token");
    NORV_THROW(SipSession, "Invalid SIP header");
  }
}

void SipImpl::SipSessionImpl::SetCredentials(const Credentials& credentials) {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_ = credentials;
}

std::string SipImpl::SipSessionImpl::GetLastOffer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_offer_;
}

void SipImpl::SipSessionImpl::Call(const std::string& target, const std::map<std::string, std::string>& headers) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "Calling " << target;
  CheckCallInput(target, headers);
  if (!local_ip_.empty() && !tls_listener_ && IsTlsTarget(target)) {
    // Would leave the library without a transport for it after the set-up.
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Call: Refusing the call: a TLS target on a session made for "
           "another";
    NORV_THROW(SipSession, "No TLS listener for a TLS target");
  }
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = target;
    headers_.clear();
    for (const auto& header : headers) headers_.push_back(header.first + ": " + header.second);
    rtp_over_udp_started_ = false;
    rtp_over_mux_started_ = false;
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Call: Resetting num_transport_lib_fallbacks_";
    num_transport_lib_fallbacks_ = 0;
    placing_ = true;
    rtp = rtp_;
  }
  if (rtp) rtp->StartPlaybackAndMisc();
  const std::list<std::string> servers = VoipEngineConfig::Instance().Get(&VoipEngineSettings::stun_servers_);
  if (!servers.empty()) {
    std::weak_ptr<SipSessionImpl> weak = shared_from_this();
    DiscoverPublicAddresses([weak] {
      if (std::shared_ptr<SipSessionImpl> self = weak.lock()) self->OnCallPhase1();
    });
    return;
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::Call: No STUN servers. Will do the call without STUN";
  OnCallPhase1();
}

void SipImpl::SipSessionImpl::SetCallInfoFlag(const std::string& key, const std::string& value) {
  std::shared_ptr<CallInfo> info;
  try {
    if (auto engine = std::dynamic_pointer_cast<VoipEngine>(VoipEngineMgr::Instance().GetCurrentVoipEngine())) {
      info = engine->GetCallInfo();
    }
  } catch (const std::exception&) {
    // No engine (a session on its own): the session's record, if any.
  }
  if (!info) {
    std::lock_guard<std::mutex> lock(mutex_);
    info = call_info_;
  }
  if (info) info->Set(key, value);
}

void SipImpl::SipSessionImpl::OnCallPhase1() {
  try {
    const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
    std::string target;
    std::vector<std::string> headers;
    bool overMux = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target = target_;
      headers = headers_;
      overMux = rtp_over_mux_;
    }
    static const std::regex kSips("^sips:");
    std::string localUri = std::regex_search(target, kSips) ? "sips:" : "sip:";
    localUri += (settings.sip_user_.empty() ? std::string("norv-voip") : settings.sip_user_) + "@" + local_ip_;
    std::shared_ptr<InviteOperation> op = InviteOperation::Make(this);
    op->Create(localUri, target, headers, settings);
    if (settings.no_udp_at_all_ || overMux) {
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kOnCallPhase1 << "I will use transport library (MUX) for the initial invite. "
          << "No UDP will be used for the RTP this time.";
      StartRtpOverTransportLib(op);
      SetCallInfoFlag("RtpOverMux", "true");
    } else {
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kOnCallPhase1 << "I will use RTP over UDP for the initial invite.";
      StartRtpOverUdp(op);
      SetCallInfoFlag("RtpOverUdp", "true");
    }
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kOnCallPhase1 << "Caught unexpected exception during call initialization: " << e.what();
    Hangup(1004, "OnCallPhase1 failed");
  }
}

void SipImpl::SipSessionImpl::StartRtpOverUdp(const std::shared_ptr<InviteOperation>& op) {
  if (std::shared_ptr<SsVoip::CallQualityObserver> observer = GetCallQualityObserver()) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::StartRtpOverUdp: Calling "
           "CallQualityObserver::OnChangeRtpTransport(UDP)";
    PostCallbackTask([observer] { observer->OnChangeRtpTransport(SsVoip::CallQualityObserver::UDP); });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rtp_over_udp_started_ = true;
  }
  OnCallPhase2(op, true);
}

void SipImpl::SipSessionImpl::StartRtpOverTransportLib(const std::shared_ptr<InviteOperation>& op) {
  if (std::shared_ptr<SsVoip::CallQualityObserver> observer = GetCallQualityObserver()) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::StartRtpOverTransportLib: Calling "
           "CallQualityObserver::OnChangeRtpTransport(MUX)";
    PostCallbackTask([observer] { observer->OnChangeRtpTransport(SsVoip::CallQualityObserver::MUX); });
  }
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rtp_over_mux_started_ = true;
    rtp = rtp_;
  }
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  transport::TransportServerConfig server(
      settings.transport_server_address_, settings.transport_server_port_, settings.tls_transport_server_address_,
      settings.tls_transport_server_port_, settings.proxy_host_, settings.proxy_port_, settings.proxy_user_,
      settings.proxy_password_, static_cast<uint32_t>(settings.transports_));
  server.proxyTls = settings.proxy_tls_;
  if (!rtp) {
    OnCallPhase2(op, false);
    return;
  }
  // Weak: the media session keeps the completion, and this session keeps
  // the media session.
  std::weak_ptr<SipSessionImpl> weak = weak_from_this();
  rtp->ConnectTroughMux(server, "", 0, 0, GetCallId(), [weak, op](bool success) {
    if (std::shared_ptr<SipSessionImpl> self = weak.lock()) self->OnCallPhase2(op, success);
  });
}

void SipImpl::SipSessionImpl::OnCallPhase2(const std::shared_ptr<InviteOperation>& op, bool success) {
  try {
    std::shared_ptr<VoipEngineRtp::RtpSession> rtp = GetRtpSession();
    if (success) {
      if (!rtp) {
        NORV_LOG(norv::log::WARN, norv::log::GENERAL)
            << kOnCallPhase2 << "No RTP object. We are probably shutting down.";
        return;
      }
      rtp->StartReceive();
      OnCallPhase3(op);
      return;
    }
    NORV_LOG(norv::log::WARN, norv::log::GENERAL) << kOnCallPhase2 << "Failed to initialize RTP over the Transport library";
    if (!rtp) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      invite_op_ = op;
    }
    try {
      OnNoRtpInCall();
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << kOnCallPhase2 << "Failed to fall back to alternative RTP transport: " << e.what();
      // Not on the thread whose fallback failed.
      std::shared_ptr<SipSessionImpl> self = shared_from_this();
      std::thread([self] { self->Hangup(1003, "Fallback to the transport library failed"); }).detach();
    }
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kOnCallPhase2 << "Caught unexpected exception during call initialization: " << e.what();
    Hangup(1004, "OnCallPhase2 failed");
  }
}

namespace {

constexpr char kOnNoRtpInCall[] = "norv::impl::SipImpl::SipSessionImpl::OnNoRtpInCall: ";
constexpr char kBlockedPorts[] =
    "VoIP failed to connect because UDP ports 50k to 60K appear to be blocked. Please check with you system "
    "administrator.";

}  // namespace

void SipImpl::SipSessionImpl::OnNoRtpInCall() {
  std::shared_ptr<SsVoip::CallQualityObserver> observer = GetCallQualityObserver();
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  const bool serverConfigured =
      !settings.transport_server_address_.empty() || !settings.tls_transport_server_address_.empty();
  std::shared_ptr<SipImpl> parent;
  bool toUdp = false;
  {
    // Decided and counted under the lock: two reports at once give one
    // fallback, the later one finds it counted.
    std::lock_guard<std::mutex> lock(mutex_);
    bool giveUp = false;
    if (num_transport_lib_fallbacks_ != 0) {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
          << kOnNoRtpInCall << "We have already tried to fall back. I'm giving up.";
      giveUp = true;
    } else if (rtp_over_mux_started_ && rtp_over_udp_started_) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << kOnNoRtpInCall << "Something weird is going on here. Giving up!";
      giveUp = true;
    } else if (!rtp_over_mux_started_ && !serverConfigured) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << kOnNoRtpInCall
          << "RTP over UDP failed and there is no Transport Server configuerd that I can fall back to!. "
             "Giving up";
      giveUp = true;
    }
    if (giveUp) {
      GiveUpOnRtp();
      return;
    }
    toUdp = rtp_over_mux_started_;
    // Throws "No SipImpl parent": nothing is posted or counted then.
    parent = GetParent();
    std::shared_ptr<SipSessionImpl> self = shared_from_this();
    if (toUdp) {
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kOnNoRtpInCall << "The Transport Library (MUX) seems to be out of the question here. "
          << "I will try to fall back to RTP over UDP (direct)";
      parent->PostTaskAsync([self] { self->FallbackToUdp(); });
    } else {
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kOnNoRtpInCall << "UDP seems to be out of the question here. "
          << "I will try to fall back to RTP over TCP / Proxy";
      parent->PostTaskAsync([self] { self->FallbackToTransportLib(); });
    }
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << kOnNoRtpInCall << "Incrementing num_transport_lib_fallbacks_(" << num_transport_lib_fallbacks_
        << ")";
    ++num_transport_lib_fallbacks_;
  }
  if (!observer) return;
  const auto transport = toUdp ? SsVoip::CallQualityObserver::UDP : SsVoip::CallQualityObserver::MUX;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << kOnNoRtpInCall << "Calling CallQualityObserver::OnChangeRtpTransport(" << (toUdp ? "UDP" : "MUX")
      << ")";
  PostCallbackTask([observer, transport] { observer->OnChangeRtpTransport(transport); });
}

void SipImpl::SipSessionImpl::GiveUpOnRtp() {
  // Neither the reporting thread nor the SIP loop waits for the call's end.
  std::shared_ptr<SipSessionImpl> self = shared_from_this();
  try {
    std::thread([self] { self->Hangup(1002, kBlockedPorts); }).detach();
  } catch (const std::system_error& e) {
    // No thread left: the SIP loop ends it, later, rather than the call
    // staying up silent. The caller may hold this session's lock.
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::GiveUpOnRtp: No thread to hang up on: " << e.what();
    std::shared_ptr<SipImpl> parent = parent_.lock();
    if (!parent) return;
    parent->PostTaskAsync([self] { self->Hangup(1002, kBlockedPorts); });
  }
}

void SipImpl::SipSessionImpl::FallbackToUdp() {
  RunFallback("norv::impl::SipImpl::SipSessionImpl::FallbackToUdp: ",
              [this](const std::shared_ptr<InviteOperation>& op) { StartRtpOverUdp(op); });
}

void SipImpl::SipSessionImpl::FallbackToTransportLib() {
  RunFallback("norv::impl::SipImpl::SipSessionImpl::FallbackToTransportLib: ",
              [this](const std::shared_ptr<InviteOperation>& op) { StartRtpOverTransportLib(op); });
}

void SipImpl::SipSessionImpl::ReopenMediaOverTransportLib() {
  RunFallback("norv::impl::SipImpl::SipSessionImpl::ReopenMediaOverTransportLib: ",
              [this](const std::shared_ptr<InviteOperation>& op) { StartRtpOverTransportLib(op); });
}

void SipImpl::SipSessionImpl::RecoverFromTransportHangup() {
  constexpr char kRecover[] = "norv::impl::SipImpl::SipSessionImpl::RecoverFromTransportHangup: ";
  bool overMux = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ >= NUA_HANGING_UP) return;
    // Only SIP through the transport server says that its connection went.
    overMux = transport_lib_sip_config_.has_value();
  }
  std::string ip;
  int rtpPort = 0;
  int rtcpPort = 0;
  const std::shared_ptr<VoipEngineRtp::RtpSession> rtp = GetRtpSession();
  // The media channels lived on the connection that closed: no packet
  // crosses them any more, and the far end would stay sending into them.
  if (overMux && rtp && rtp->ParseIpPort(ip, rtpPort, rtcpPort)) {
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
        << kRecover
        << "The connection to the transport server was lost. I will move the media to new MUX channels";
    std::shared_ptr<SipSessionImpl> self = shared_from_this();
    try {
      GetParent()->PostTaskAsync([self] { self->ReopenMediaOverTransportLib(); });
      return;
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kRecover << "Cannot move the media: " << e.what();
    }
  }
  RenegotiateSdp();
}

void SipImpl::SipSessionImpl::RunFallback(
    const char* name, const std::function<void(const std::shared_ptr<InviteOperation>&)>& start) {
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The call ends or ended while the task waited: nothing to move.
      if (hung_up_ || state_ >= NUA_HANGING_UP) return;
    }
    PrepareMediaForFallback();
    std::shared_ptr<InviteOperation> op;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      op = invite_op_;
    }
    if (!op) NORV_THROW(SipSession, "No INVITE operation");
    start(op);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << name << "Caught exception: " << e.what();
    // A call left without media would stay up silent.
    GiveUpOnRtp();
  }
}

void SipImpl::SipSessionImpl::PrepareMediaForFallback() {
  constexpr char kPrepare[] = "norv::impl::SipImpl::SipSessionImpl::PrepareMediaForFallback: ";
  std::shared_ptr<VoipEngineRtp::RtpSession> old = GetRtpSession();
  if (old) {
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"Caught exception while StopSend ", [&old] { old->StopSend(); }},
        {"Caught exception while StopReceive ", [&old] { old->FinishCallReport(false); }},
        {"Caught exception while StopPlayback ", [&old] { old->StopPlayback(); }},
        {"Caught exception while rtp_.reset() ",
         [this, &old] {
           {
             std::lock_guard<std::mutex> lock(mutex_);
             rtp_.reset();
           }
           old.reset();
         }},
    };
    for (const auto& [failure, step] : steps) {
      try {
        step();
      } catch (const std::exception& e) {
        NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kPrepare << failure << e.what();
      }
    }
  }
  std::shared_ptr<SipImpl> parent = GetParent();
  VoipEngineRtp* engine = parent->GetRtp();
  if (engine == nullptr) NORV_THROW(SipSession, "No media engine");
  std::shared_ptr<VoipEngineRtp::RtpSession> fresh =
      engine->CreateSession(weak_from_this(), rtp_local_ip_, rtp_port_, rtcp_port_);
  if (!fresh) NORV_THROW(SipSession, "No media session");
  SetRtpSession(fresh);
  fresh->StartPlaybackAndMisc();
}

void SipImpl::SipSessionImpl::OnCallPhase3(const std::shared_ptr<InviteOperation>& op) {
  try {
    // Kept alive before the INVITE goes: on loopback its answer, and the
    // agent's end, can come before the send returns.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      invite_op_ = op;
      NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kOnCallPhase3 << "Safeguarding session with self_";
      self_ = shared_from_this();
      await_nua_shutdown_ = true;
    }
    std::weak_ptr<SipSessionImpl> weak = shared_from_this();
    std::shared_ptr<UserAgent> agent = nua_;
    // Queued ahead of the INVITE, which therefore cannot end the agent first.
    GetParent()->PostTaskAsync([agent, weak] {
      auto gone = [weak] {
        if (std::shared_ptr<SipSessionImpl> self = weak.lock()) self->OnAgentGone();
      };
      if (agent->nua == nullptr) {
        gone();
      } else {
        agent->on_gone = gone;
      }
    });
    done_waiter_.Enable();
    SendInvite(op);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kOnCallPhase3 << "Caught unexpected exception during call initialization: " << e.what();
    Hangup(1004, "OnCallPhase3 failed");
  }
}

void SipImpl::SipSessionImpl::OnAgentGone() {
  static const char* kName = "norv::impl::SipImpl::SipSessionImpl::Shutdown: ";
  std::shared_ptr<SipSessionImpl> keep;
  SsVoip::HangupCallback callback;
  int code = SsVoip::SIP_SHUT_DOWN;
  std::string reason = "Shutdown was called.";
  SsVoip::CallStates state = SsVoip::TERMINATED;
  std::shared_ptr<CallInfo> info;
  bool push = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keep = std::move(self_);
    await_nua_shutdown_ = false;
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kName << "Setting state_ to NUA_DEAD";
    state_ = NUA_DEAD;
    // A call that ended without any report of its end.
    if (!hung_up_) {
      state = active_ ? SsVoip::CONNECTED : invite_pending_ ? SsVoip::CALLING : SsVoip::NOT_CONNECTED;
      hung_up_ = true;
      callback = std::move(hangup_cb_);
      hangup_cb_ = nullptr;
      PreferOwnEnd(code, reason, kName);
    }
    info = call_info_;
    push = call_info_cb_ && call_start_;
  }
  // The last push of a call that connected and whose record was written.
  if (push && info && info->IsChanged()) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "Pushing call-info: " << *info;
    PushCallInfo();
  }
  if (callback) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kName << "Shutdown was called before a state change triggered the hangup callback!";
    PostCallbackTask([callback, code, reason, state] { callback(code, reason, state); });
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kName << "Releasing done_waiter_";
  done_waiter_.Release();
  // The last reference may be this one: nothing of the session after it.
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << kName << "Removing session instance safeguarding. self_ is reset.";
  keep.reset();
}

void SipImpl::SipSessionImpl::MatchCodecs(const std::list<std::string>& preferences,
                                          const std::vector<VoipEngineRtp::Codec>& codecs, std::string& payloads,
                                          std::string& rtpmaps) {
  for (const std::string& name : preferences) {
    for (const VoipEngineRtp::Codec& codec : codecs) {
      if (name != codec.ToString(true, true)) continue;
      if (!payloads.empty()) payloads += " ";
      payloads += std::to_string(codec.id);
      rtpmaps += "a=rtpmap:" + codec.ToString(true, false) + "\r\n";
    }
  }
}

std::string SipImpl::SipSessionImpl::ComposeOffer(const OfferParts& parts) {
  std::string offer;
  if (!parts.mediaAddress.empty() && parts.mediaAddress != "0.0.0.0") {
    offer += "c=IN IP4 " + parts.mediaAddress + "\r\n";
  }
  offer += "m=audio " + std::to_string(parts.rtpPort) + " RTP/AVP " + parts.payloads + "\r\n";
  offer += parts.rtpmaps;
  offer += parts.receiveOnly ? "a=recvonly\r\n" : "a=sendrecv\r\n";
  if (parts.rtcpPort > 0) {
    offer += "a=rtcp:" + std::to_string(parts.rtcpPort);
    if (!parts.rtcpAddress.empty() && parts.rtcpAddress != "0.0.0.0") offer += " IN IP4 " + parts.rtcpAddress;
    offer += "\r\n";
  }
  return offer;
}

void SipImpl::SipSessionImpl::SendInvite(const std::shared_ptr<InviteOperation>& op) {
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp = GetRtpSession();
  if (!rtp) NORV_THROW(SipSession, "No RTP session");
  std::vector<VoipEngineRtp::Codec> codecs;
  rtp->EnumCodecs(codecs);
  OfferParts parts;
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& fields) {
    if (fields.codecs_.empty()) {
      fields.codecs_ = {"G722/8000", "PCMU/8000", "PCMA/8000", "telephone-event/8000"};
    }
  });
  const std::list<std::string> preferences = VoipEngineConfig::Instance().Get(&VoipEngineSettings::codecs_);
  MatchCodecs(preferences, codecs, parts.payloads, parts.rtpmaps);
  parts.receiveOnly = rtp->IsReceiveOnly();

  std::string receiverIp;
  uint16_t receiverRtp = 0;
  uint16_t receiverRtcp = 0;
  rtp->GetLocalReceiver(receiverIp, receiverRtp, receiverRtcp);
  const PublicAddress publicRtp = GetPublicRtp();
  const PublicAddress publicRtcp = GetPublicRtcp();
  parts.mediaAddress = receiverIp;
  parts.rtpPort = publicRtp.port != -1 ? publicRtp.port : rtp_port_;
  parts.rtcpPort = publicRtcp.port != -1 ? publicRtcp.port : rtcp_port_;
  if (!publicRtp.ip.empty()) parts.mediaAddress = publicRtp.ip;
  if (parts.mediaAddress.empty()) parts.mediaAddress = local_ip_;
  std::string relayIp;
  int relayRtp = 0;
  int relayRtcp = 0;
  if (rtp->ParseIpPort(relayIp, relayRtp, relayRtcp)) {
    parts.mediaAddress = relayIp;
    parts.rtpPort = relayRtp;
    parts.rtcpPort = relayRtcp;
    NORV_LOG(norv::log::INFO, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::SendInvite: Using MUX channel for media.";
    SetCallInfoFlag("RtpTransport", "MUX");
  } else {
    SetCallInfoFlag("RtpTransport", "UDP");
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::SendInvite: Local ip_addr=" << parts.mediaAddress
      << ", udp_port=" << parts.rtpPort << ", rtcp_port=" << parts.rtcpPort;
  parts.rtcpAddress = !publicRtcp.ip.empty() ? publicRtcp.ip : parts.mediaAddress;

  const std::string offer = ComposeOffer(parts);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_offer_ = offer;
    // Before the send: on loopback the answer, which clears it, can come
    // before the send returns.
    invite_pending_ = true;
    placing_ = false;
  }
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::SendInvite: SDP setting: " << offer;
  // The operation goes along: its handle lives as long as it does.
  GetParent()->PostTaskAsync([op, offer] {
    if (op->GetNuaHandle() == nullptr) return;
    nua_invite(op->GetNuaHandle(), SOATAG_USER_SDP_STR(offer.c_str()), SOATAG_RTP_SORT(0), SOATAG_RTP_SELECT(1),
               NUTAG_MEDIA_FEATURES(1), TAG_END());
  });
}

bool SipImpl::SipSessionImpl::RetryCrossedReinvite() {
  constexpr char kName[] = "norv::impl::SipImpl::SipSessionImpl::RetryCrossedReinvite: ";
  // A peer that answers every try with 491 is given up on after a few.
  constexpr int kMostTries = 3;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || state_ == NUA_SHUTTING_DOWN || state_ == NUA_DEAD || crossed_reinvites_ >= kMostTries) {
      return false;
    }
    ++crossed_reinvites_;
  }
  // The peer's re-INVITE crossed ours. As the owner of the Call-ID we try
  // again after 2.1 to 4 s, in steps of 10 ms; the re-INVITE stays pending
  // meanwhile, so that nothing else starts one.
  static thread_local std::mt19937 random{std::random_device{}()};
  const uint32_t ms = 10 * std::uniform_int_distribution<uint32_t>(210, 400)(random);
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << kName << "The peer's re-INVITE crossed ours. Sending it again in " << ms << " ms.";
  std::weak_ptr<SipSessionImpl> weak = shared_from_this();
  std::shared_ptr<SipImpl::TimerData> timer;
  try {
    timer = ArmTimer(
        [weak] {
          if (std::shared_ptr<SipSessionImpl> self = weak.lock()) self->SendCrossedReinviteAgain();
        },
        ms, false);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "Cannot schedule the re-INVITE: " << e.what();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A shutdown that came meanwhile has already taken the session's timers.
    if (state_ != NUA_SHUTTING_DOWN && state_ != NUA_DEAD) {
      if (timer) timers_.push_back(std::move(timer));
      return true;
    }
  }
  if (timer) {
    timer->callback = nullptr;
    SipImpl::CancelTimer(*timer);
  }
  return false;
}

void SipImpl::SipSessionImpl::SendCrossedReinviteAgain() {
  std::shared_ptr<InviteOperation> op;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also once our BYE is out: the dialog is ending.
    if (!active_ || state_ >= NUA_HANGING_UP) return;
    op = invite_op_;
    if (!op) {
      invite_pending_ = false;
      return;
    }
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::SendCrossedReinviteAgain: Sending re-invite.";
  try {
    // A fresh offer: what changed while it waited goes with it.
    SendInvite(op);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::SendCrossedReinviteAgain: Cannot send the re-invite: "
        << e.what();
    std::lock_guard<std::mutex> lock(mutex_);
    invite_pending_ = false;
  }
}

void SipImpl::SipSessionImpl::RenegotiateSdp() {
  if (!IsActive()) return;
  std::shared_ptr<InviteOperation> op;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Our BYE is out (its answer awaited): the dialog is ending, and a new
    // offer after it (a transport hang-up or a device change meanwhile)
    // would only confuse the peer.
    if (state_ >= NUA_HANGING_UP) return;
    op = invite_op_;
    invite_pending_ = true;
  }
  if (!op) return;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::RenegotiateSdp: Sending re-invite.";
  SendInvite(op);
}

void SipImpl::SipSessionImpl::OnInviteResponse(Operation& op, int status, const char* phrase, sip_t const* sip,
                                               tagi_t const* tags) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::OnNuaRInvite: [Local] Invite: status= " << status << " "
      << (phrase != nullptr ? phrase : "") << " tags are: " << TagText(tags);
  if (status < 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_at_all_ = true;
    return;
  }
  bool leaving = false;
  if (status == 401 || status == 407) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_call_state_ = nua_callstate_authenticating;
      leaving = !active_ && (hung_up_ || state_ >= NUA_HANGING_UP);
    }
    // Our hang-up crossed the challenge of a call not yet answered: its
    // answer would be a new INVITE, ringing the peer for a caller who left.
    if (leaving) {
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::OnNuaRInvite: Hung up; the challenge is not answered";
    } else if (Authenticate(op, sip, tags)) {
      return;
    }
  } else {
    op.CredentialsTaken();
  }
  if (status >= 300 && status != 401 && status != 407) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnNuaRInvite: Unhandled 3xx/4xx/5xx/6xx status situation.";
  }
  if (status == 491 && RetryCrossedReinvite()) return;
  bool established = false;
  bool unanswered = false;
  std::string target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stack waits out a short Retry-After itself; a longer one reaches
    // us with the refusal.
    if (status >= 300 && sip != nullptr && sip->sip_retry_after != nullptr) call_later_ = true;
    invite_pending_ = false;
    crossed_reinvites_ = 0;
    if (status < 300) {
      active_ = true;
      return;
    }
    established = active_;
    unanswered = !answered_at_all_;
    target = target_;
  }
  // The stack answers 503 itself when the connection fails, a refused
  // certificate among the causes, which its own log keeps at a level users
  // rarely have: the server is named here.
  if (status == 503 && unanswered && !established && IsTlsTarget(target)) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnNuaRInvite: The call to " << target
        << " got 503 before any answer: the server is unavailable or its TLS connection failed (a certificate "
           "that did not verify ends it so)";
  }
  // A refused re-INVITE leaves the call as it was; should the library end
  // the dialog, its terminated state reports that.
  if (established && status != 401 && status != 407) return;
  if (auto* invite = dynamic_cast<InviteOperation*>(&op)) invite->DestroyHandle();
  // With the handle gone no BYE of ours and no state event can follow: the
  // end is reported now, with our own code when we hung up first.
  int code = status;
  std::string reason = phrase != nullptr ? phrase : "";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PreferOwnEnd(code, reason, "norv::impl::SipImpl::SipSessionImpl::OnInviteResponse: ");
  }
  EndCall(code, reason);
  // The challenge left unanswered with our CANCEL still held holds the
  // agent's shutdown for the library's half minute: the caller, who has
  // nothing left to wait for, need not.
  if (leaving) LetCallerGo();
}

bool SipImpl::SipSessionImpl::Authenticate(Operation& op, sip_t const* sip, tagi_t const* tags) {
  const msg_auth_t* server = sip != nullptr ? sip->sip_www_authenticate : nullptr;
  const msg_auth_t* proxy = sip != nullptr ? sip->sip_proxy_authenticate : nullptr;
  if (tags != nullptr) {
    tl_gets(tags, SIPTAG_WWW_AUTHENTICATE_REF(server), SIPTAG_PROXY_AUTHENTICATE_REF(proxy), TAG_END());
  }
  if (IsLogEnabled(norv::log::DEBUG, norv::log::GENERAL)) {
    std::ostringstream method;
    SipImpl::SipMethodName(method, op.GetMethod());
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Authenticate: " << method.str() << " was unauthorized.";
  }
  // Basic sends the password as it is: only over TLS.
  const char* protocol = sip != nullptr && sip->sip_via != nullptr ? sip->sip_via->v_protocol : nullptr;
  const std::string transport = protocol != nullptr ? protocol : "";
  const bool encrypted = transport.size() >= 3 && plat::text::AsciiEqualNoCase(transport.substr(transport.size() - 3), "TLS");
  auto answer = [&](const msg_auth_t* challenge, bool isServer) {
    const std::string scheme = challenge->au_scheme != nullptr ? challenge->au_scheme : "";
    const std::string realm = Param(challenge, "realm=");
    if (plat::text::AsciiEqualNoCase(scheme, "Basic") && !encrypted) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::Authenticate: Not answering a Basic challenge over an "
             "unencrypted transport";
      return false;
    }
    if (!op.FirstAnswerTo(scheme + " " + realm + " " + Param(challenge, "nonce="))) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::Authenticate: The challenge was answered before; not again";
      return false;
    }
    // A challenge of the realm just answered that does not call its nonce
    // stale refuses the credentials: answering its fresh nonce with them
    // again cannot succeed (the library refuses it, with a status of its own).
    if (op.CredentialsRefused(scheme + " " + realm,
                              plat::text::AsciiEqualNoCase(Unquoted(Param(challenge, "stale=")), "true"))) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::Authenticate: The server refused the credentials for realm "
          << realm;
      return false;
    }
    std::shared_ptr<Operation::Auth> auth =
        isServer ? op.CreateServerAuth(scheme, realm) : op.CreateAuth(scheme, realm);
    if (!auth) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::Authenticate: No configured credentials for realm " << realm;
      return false;
    }
    if (isServer) {
      op.SetServerAuth(auth);
    } else {
      op.SetProxyAuth(auth);
    }
    return true;
  };
  bool answered = false;
  if (server != nullptr) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "norv::impl::SipImpl::SipSessionImpl::Authenticate: Server auth.";
    answered = answer(server, true);
  }
  if (proxy != nullptr) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Authenticate: Proxy auth: "
        << (proxy->au_scheme != nullptr ? proxy->au_scheme : "") << " "
        << (proxy->au_params != nullptr && proxy->au_params[0] != nullptr ? proxy->au_params[0] : "");
    answered = answer(proxy, false) || answered;
  }
  return answered;
}

void SipImpl::SipSessionImpl::Hangup(int code, const std::string& reason) {
  HangupWithin(code, reason, kHangupAnswerWaitMs, false);
}

bool SipImpl::SipSessionImpl::SayBye(int code, const std::string& reason) {
  std::shared_ptr<InviteOperation> op;
  std::string target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hung_up_) return false;
    own_error_code_ = code;
    own_error_msg_ = reason;
    if (state_ == NUA_HANGING_UP) return false;
    if (Answered()) op = invite_op_;
    target = target_;
  }
  std::shared_ptr<SipImpl> parent = parent_.lock();
  if (!op || !parent) {
    EndCall(code, reason);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call may have ended meanwhile; then nothing is left to say BYE to.
    if (hung_up_ || !Answered()) return false;
    state_ = NUA_HANGING_UP;
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::Hangup: Hanging up connection to " << target;
  // The BYE's end brings the terminated state, which reports the end with
  // our code and shuts the session down. Over a path that fell silent the
  // caller's bound ends the call sooner: the microphone goes quiet first, or
  // the far end would hear the user after the hang-up once the path is back.
  std::weak_ptr<SipSessionImpl> weak = weak_from_this();
  parent->PostTaskAsync([op, weak] {
    if (const std::shared_ptr<SipSessionImpl> self = weak.lock()) self->StopSendingForHangup();
    if (op->GetNuaHandle() != nullptr) nua_bye(op->GetNuaHandle(), TAG_END());
  });
  return true;
}

void SipImpl::SipSessionImpl::StopSendingForHangup() {
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp = GetRtpSession();
  if (!rtp) return;
  try {
    rtp->StopSend();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Hangup: Caught exception while stopping the sending: " << e.what();
  }
}

void SipImpl::SipSessionImpl::HangupForExit(int code, const std::string& reason) {
  HangupWithin(code, reason, kExitAnswerWaitMs, true);
}

void SipImpl::SipSessionImpl::HangupWithin(int code, const std::string& reason, uint32_t answerWaitMs,
                                           bool forExit) {
  std::shared_ptr<InviteOperation> ringing;
  std::string target;
  SsVoip::HangupCallback told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Not answered: the agent's shutdown, once begun, waits up to its own
    // 30 s for the answer to the CANCEL it sends, even for a handle destroyed
    // meanwhile. The CANCEL is sent here instead, ahead of the shutdown.
    if (!hung_up_ && state_ == NUA_INIT && !active_ && invite_pending_ && invite_op_ &&
        invite_op_->GetNuaHandle() != nullptr) {
      ringing = invite_op_;
      own_error_code_ = code;
      own_error_msg_ = reason;
      target = target_;
      // Cancelled once; the call is over for whoever asks.
      state_ = NUA_HANGING_UP;
      cancelled_ = true;
      invite_pending_ = false;
      // The user's end of a call that never connected is told at once, as
      // before the CANCEL was sent ahead; the CANCEL's answer tells no more.
      if (!forExit) told = std::exchange(hangup_cb_, nullptr);
    }
  }
  if (told) PostCallbackTask([told, code, reason] { told(code, reason, SsVoip::CALLING); });
  std::shared_ptr<SipImpl> parent = parent_.lock();
  bool waitsForPeer = false;
  if (ringing && parent) {
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Hangup: Cancelling the call to " << target;
    parent->PostTaskAsync([ringing] {
      if (ringing->GetNuaHandle() != nullptr) nua_cancel(ringing->GetNuaHandle(), TAG_END());
    });
    waitsForPeer = true;
  } else if (ringing) {
    EndCall(code, reason);
  } else {
    waitsForPeer = SayBye(code, reason);
  }
  // The peer's answer to the BYE or the CANCEL is waited for briefly only:
  // over a dead path the library's own time-out comes after half a minute,
  // and until the call's end the user can place no other call.
  if (!waitsForPeer || GetSessionState() == NUA_DEAD) return;
  const std::weak_ptr<SipSessionImpl> weak = weak_from_this();
  try {
    // Not among the session's timers: its shutdown, under way in a call not
    // yet answered, retires those.
    ArmTimer(
        [weak, answerWaitMs, forExit] {
          if (std::shared_ptr<SipSessionImpl> self = weak.lock()) self->LeaveCall(answerWaitMs, forExit);
        },
        answerWaitMs, false);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Hangup: Cannot bound the wait for the peer: "
        << e.what();
  }
}

void SipImpl::SipSessionImpl::LeaveCall(uint32_t waitedMs, bool forExit) {
  std::shared_ptr<InviteOperation> op;
  int code = 408;
  std::string reason = "Request Timeout";
  std::shared_ptr<CallInfo> info;
  bool unanswered = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == NUA_DEAD) return;
    op = invite_op_;
    PreferOwnEnd(code, reason, "norv::impl::SipImpl::SipSessionImpl::LeaveCall: ");
    if (!hung_up_) info = call_info_;
    unanswered = cancelled_ && !answered_at_all_ && !hung_up_;
  }
  if (!nua_ || nua_->IsGone()) return;
  // Our CANCEL waits for the peer's first answer, which may still come: with
  // the INVITE's handle destroyed now, the peer would ring, or hold the call
  // it took, with nobody left to end it. The agent's shutdown keeps the
  // INVITE until its end (the CANCEL sent on a provisional answer, a 2xx
  // acknowledged and ended with a BYE, or its time-out) while the call is
  // over for the user and the next one may start. Not at exit, which cannot
  // wait that long.
  if (unanswered && !forExit) {
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::LeaveCall: No answer from " << Target() << " within " << waitedMs
        << " ms; its INVITE is ended by the SIP stack once the peer answers or it times out";
    if (info) {
      info->Set("CallTerminateCode", std::to_string(code));
      info->Set("CallTerminateMsg", reason);
    }
    EndCall(code, reason);
    LetCallerGo();
    return;
  }
  NORV_LOG(norv::log::WARN, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::LeaveCall: No answer from " << Target() << " within " << waitedMs
      << " ms; leaving the call without it";
  // Told as the terminated state tells an end.
  if (info) {
    info->Set("CallTerminateCode", std::to_string(code));
    info->Set("CallTerminateMsg", reason);
  }
  // Before the agent's shutdown, which then finds nothing to wait for.
  if (op) op->DestroyHandle();
  EndCall(code, reason);
}

void SipImpl::SipSessionImpl::LetCallerGo() {
  bool uncount = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uncount = std::exchange(in_manager_, false);
  }
  // Uncounted before anyone who waits is woken, so that the next engine,
  // built once every count is zero, need not wait for the peer either.
  if (uncount) {
    VoipEngineMgr& manager = VoipEngineMgr::Instance();
    manager.DecObject(manager.num_sip_sessions_);
  }
  if (std::shared_ptr<SipImpl> parent = parent_.lock()) parent->OnSessionLeftBehind();
  done_waiter_.Release();
}

void SipImpl::SipSessionImpl::PreferOwnEnd(int& code, std::string& reason, const char* name) const {
  if (own_error_code_ == 0) return;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << name << "Reporting hangup using own error code " << own_error_code_;
  code = own_error_code_;
  reason = own_error_msg_;
}

bool SipImpl::SipSessionImpl::Answered() const {
  // A 200 to the INVITE was acknowledged before the library tells of the
  // activation; a hang-up in between still owes the peer a BYE.
  return state_ == NUA_ACTIVE || (state_ == NUA_INIT && active_);
}

void SipImpl::SipSessionImpl::EndCall(int code, const std::string& reason) {
  SsVoip::HangupCallback callback;
  // What the call had reached before it ended: the engine re-dials only a
  // call that never connected.
  SsVoip::CallStates state = SsVoip::NOT_CONNECTED;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hung_up_) return;
    state = active_ ? SsVoip::CONNECTED : invite_pending_ ? SsVoip::CALLING : SsVoip::NOT_CONNECTED;
    hung_up_ = true;
    own_error_code_ = code;
    own_error_msg_ = reason;
    invite_pending_ = false;
    callback = hangup_cb_;
  }
  NORV_LOG(norv::log::INFO, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::EndCall: Ending the call with " << code << " " << reason;
  if (callback) {
    PostCallbackTask([callback, code, reason, state] { callback(code, reason, state); });
  }
  // The waiter opens once the user agent is gone, not here: until then the
  // stack still holds this call and refuses the next session.
  Shutdown();
}

std::string SipImpl::SipSessionImpl::Operation::Auth::ToString() const {
  return scheme + ":" + realm + ":" + user + ":" + password;
}

std::shared_ptr<SipImpl::SipSessionImpl::Operation::Auth> SipImpl::SipSessionImpl::Operation::CreateAuth(
    const std::string& scheme, const std::string& realm) {
  Credentials credentials;
  {
    std::lock_guard<std::mutex> lock(session_->mutex_);
    credentials = session_->credentials_;
  }
  // The library splits the text at colons: a user must hold none.
  if (credentials.user.empty() || credentials.user.find(':') != std::string::npos) return nullptr;
  const std::string wanted = Unquoted(credentials.realm);
  if (!wanted.empty() && wanted != "*" && wanted != Unquoted(realm)) return nullptr;
  auto auth = std::make_shared<Auth>();
  auth->scheme = scheme.empty() ? "Basic" : scheme;
  auth->realm = realm.empty() ? "*" : realm;
  auth->user = credentials.user;
  auth->password = credentials.password;
  auth->operation = this;
  return auth;
}

std::shared_ptr<sip_to_t> SipImpl::SipSessionImpl::Operation::CreateTo(const std::string& target) {
  su_home_t* home = session_->home_.get();
  // Bare, the target's parameters (";transport=tcp") would be the header's,
  // not the URI's.
  sip_to_t* to = MakeTo(home, target);
  std::shared_ptr<sip_to_t> shared(to, [home](sip_to_t* header) {
    if (header != nullptr) su_free(home, header);
  });
  if (to == nullptr) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Operation::CreateTo: Invalid url: " << target;
    NORV_THROW(SipSession, "Invalid url");
  }
  return shared;
}

void SipImpl::SipSessionImpl::Operation::SetProxyAuth(const std::shared_ptr<Auth>& auth) {
  std::lock_guard<std::mutex> lock(lock_);
  proxy_auth_ = auth;
  SetAuth(auth);
}

void SipImpl::SipSessionImpl::Operation::SetServerAuth(const std::shared_ptr<Auth>& auth) {
  std::lock_guard<std::mutex> lock(lock_);
  server_auth_ = auth;
  SetAuth(auth);
}

bool SipImpl::SipSessionImpl::Operation::CredentialsRefused(const std::string& realm, bool stale) {
  std::lock_guard<std::mutex> lock(lock_);
  return !awaiting_.insert(realm).second && !stale;
}

void SipImpl::SipSessionImpl::Operation::CredentialsTaken() {
  std::lock_guard<std::mutex> lock(lock_);
  awaiting_.clear();
}

bool SipImpl::SipSessionImpl::Operation::FirstAnswerTo(const std::string& challenge) {
  std::lock_guard<std::mutex> lock(lock_);
  return answered_.insert(challenge).second;
}

void SipImpl::SipSessionImpl::Operation::SetAuth(const std::shared_ptr<Auth>& auth) {
  // Never the password.
  NORV_LOG(norv::log::TRACE2, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::Operation::SetAuth: Authenticating: " << auth->scheme << ":"
      << auth->realm << ":" << auth->user;
  const std::string text = auth->ToString();
  auto answer = [this, &text] { nua_authenticate(GetAuthHandle(), NUTAG_AUTH(text.c_str()), TAG_END()); };
  std::shared_ptr<SipImpl> parent = session_->GetParent();
  if (parent->IsEventThread()) {
    answer();
  } else {
    parent->PostTask(answer);
  }
}

namespace {

constexpr char kStartMedia[] = "norv::impl::SipImpl::SipSessionImpl::OnNuaStateChange: ";

std::string UtcNowIso8601() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  std::ostringstream text;
  text << std::put_time(::gmtime_r(&now, &utc), "%FT%T");
  return text.str();
}

}  // namespace

void SipImpl::SipSessionImpl::OnCallback(int event, int status, const char* phrase, void* handleMagic,
                                         sip_t const* sip, tagi_t const* tags) {
  constexpr char kOnCallback[] = "norv::impl::SipImpl::SipSessionImpl::OnCallback: ";
  if (sip != nullptr && sip->sip_call_id != nullptr && sip->sip_call_id->i_id != nullptr) {
    LearnCallId(sip->sip_call_id->i_id);
  }
  SessionState state = NUA_INIT;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = state_;
  }
  const bool shuttingDown = state == NUA_SHUTTING_DOWN || state == NUA_DEAD;
  const char* shownPhrase = phrase != nullptr ? phrase : "NULL";
  if (IsLogEnabled(norv::log::DEBUG, norv::log::GENERAL)) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << kOnCallback << "Callback called with event=" << EventName(event) << ", status=" << status
        << ", phrase=" << shownPhrase << ", call-id=" << GetCallId() << " tags are: " << TagText(tags)
        << (shuttingDown ? " DURING SHUTDOWN" : "");
  }
  if (shuttingDown && event != nua_r_shutdown) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << kOnCallback << "Ignoring the event since I'm shutting down.";
    return;
  }
  switch (event) {
    case nua_i_invite:
      OnIncomingInvite(status, phrase, sip, tags);
      break;
    case nua_i_active:
      OnCallIsActive();
      break;
    case nua_i_state:
      OnNuaStateChange(status, phrase, tags);
      break;
    case nua_i_bye:
      OnPeerBye();
      break;
    case nua_r_set_params:
      NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
          << kOnCallback << "Ignoring SipSessionImpl event: " << EventName(event) << ", status=" << status
          << ", phrase=" << shownPhrase;
      break;
    case nua_r_shutdown:
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
          << kOnCallback << "Call to " << Target() << " has shut down [nua_r_shutdown]";
      break;
    case nua_r_invite:
      if (handleMagic != nullptr)
        OnInviteResponse(*static_cast<Operation*>(handleMagic), status, phrase, sip, tags);
      break;
    case nua_r_bye:
      NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
          << kOnCallback << "Call to " << Target() << " is closed (bye sent)";
      break;
    default:
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << kOnCallback << "Unhandled SipSessionImpl event: " << EventName(event) << ", status=" << status
          << ", phrase=" << shownPhrase;
  }
}

void SipImpl::SipSessionImpl::OnPeerBye() {
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp = GetRtpSession();
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::OnCallback: Call to " << Target() << " is closed (bye received)";
  if (!rtp) return;
  try {
    rtp->StopSend();
    rtp->FinishCallReport(false);
    rtp->StopPlayback();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnCallback: Caught exception while stopping media: " << e.what();
  }
}

void SipImpl::SipSessionImpl::LearnCallId(const std::string& callId) {
  SsVoip::CallIdCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!call_id_.empty()) return;
    call_id_ = callId;
    callback = call_id_cb_;
  }
  SetCallInfoFlag("CallId", callId);
  if (!callback) return;
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::OnCallback: Informing callback about my newly obtained call-id: "
      << callId;
  // Outside the session's lock: the callback may ask the session back.
  PostCallbackTask([callback, callId] { callback(callId); });
}

void SipImpl::SipSessionImpl::SetTimerMaker(TimerMaker maker) {
  std::lock_guard<std::mutex> lock(g_timer_maker_mutex);
  g_timer_maker = std::move(maker);
}

std::shared_ptr<SipImpl::TimerData> SipImpl::SipSessionImpl::ArmTimer(std::function<void()> task, uint32_t ms,
                                                                     bool repeat) {
  TimerMaker maker;
  {
    std::lock_guard<std::mutex> lock(g_timer_maker_mutex);
    maker = g_timer_maker;
  }
  if (maker) return maker(std::move(task), ms, repeat);
  return GetParent()->AddTimer(std::move(task), ms, repeat);
}

void SipImpl::SipSessionImpl::OnIncomingInvite(int status, const char* phrase, sip_t const* sip,
                                               tagi_t const* tags) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::OnNuaIInvite: [Remote] Invite: status= " << status << " "
      << (phrase != nullptr ? phrase : "") << " tags are: " << TagText(tags);
  if (sip == nullptr || sip->sip_call_id == nullptr || sip->sip_call_id->i_id == nullptr) return;
  if (GetCallId() == sip->sip_call_id->i_id) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnNuaIInvite: We got a re-invite. Delaying further action until "
           "we get the state change event";
  } else {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnNuaIInvite: Ignoring incoming invite.";
  }
}

void SipImpl::SipSessionImpl::OnCallIsActive() {
  constexpr char kActive[] = "norv::impl::SipImpl::SipSessionImpl::OnCallIsActive: ";
  const std::string callId = GetCallId();
  if (std::shared_ptr<VoipEngineRtp::RtpSession> rtp = GetRtpSession()) rtp->OnCallIsActive(callId);
  std::string target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == NUA_ACTIVE) {
      NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
          << kActive << "I have already activated this call. Doing nothing now.";
      return;
    }
    // Hung up before the activation arrived: the call stays on its way out.
    if (state_ != NUA_INIT) return;
    state_ = NUA_ACTIVE;
    target = target_;
  }
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << kActive << "Call to " << target << " is now active. Call-id is " << callId;
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  std::vector<std::shared_ptr<SipImpl::TimerData>> armed;
  int64_t delay = 0;
  std::weak_ptr<SipSessionImpl> weak = shared_from_this();
  for (const std::string& digits : settings.dtmf_sequences_) {
    delay += settings.dtmf_interval_ms_;
    if (delay <= 0 || delay > UINT32_MAX) continue;
    try {
      NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kActive << "Scheduling DTMF dial in " << delay << " ms.";
      // The media session is the one of the moment the digits are due: a
      // move to the other transport replaces it, and the old one sends nothing.
      armed.push_back(ArmTimer(
          [weak, digits] {
            std::shared_ptr<SipSessionImpl> self = weak.lock();
            if (!self) return;
            if (std::shared_ptr<VoipEngineRtp::RtpSession> rtp = self->GetRtpSession()) rtp->DialDtmf(digits);
          },
          static_cast<uint32_t>(delay), false));
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kActive << "Cannot schedule DTMF: " << e.what();
    }
  }
  try {
    armed.push_back(ArmTimer(
        [weak] {
          if (std::shared_ptr<SipSessionImpl> self = weak.lock()) self->OnQualityTick();
        },
        2000, true));
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kActive << "Cannot schedule the quality tick: " << e.what();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A shutdown that came meanwhile has already taken the session's timers:
    // these would tick for an ended call until the loop ends.
    if (state_ != NUA_SHUTTING_DOWN && state_ != NUA_DEAD) {
      for (std::shared_ptr<SipImpl::TimerData>& timer : armed) {
        if (timer) timers_.push_back(std::move(timer));
      }
      return;
    }
  }
  for (const std::shared_ptr<SipImpl::TimerData>& timer : armed) {
    if (!timer) continue;
    timer->callback = nullptr;
    SipImpl::CancelTimer(*timer);
  }
}

void SipImpl::SipSessionImpl::OnQualityTick() {
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp;
  std::shared_ptr<Timestamp> start;
  std::shared_ptr<CallInfo> info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rtp = rtp_;
    start = call_start_;
    info = call_info_;
  }
  if (!rtp) return;
  rtp->ReportQuality();
  if (!start || !info) return;
  const int64_t seconds = start->ElapsedMs() / 1000;
  int64_t mark = g_quality_mark.load();
  if (mark >= seconds) {
    // Another call's mark, or a clock that went back: this call starts over.
    g_quality_mark = 0;
  } else if (seconds - mark > 300) {
    PushCallInfo();
    g_quality_mark = seconds;
  }
}

void SipImpl::SipSessionImpl::PushCallInfo() {
  std::shared_ptr<CallInfo> info;
  SsVoip::CallInfoCallback push;
  std::shared_ptr<Timestamp> start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    info = call_info_;
    push = call_info_cb_;
    start = call_start_;
  }
  if (!info) return;
  if (start) info->Set("CallDuration", std::to_string(start->ElapsedMs() / 1000));
  if (!push) return;
  PostCallbackTask([push, info] {
    constexpr char kName[] = "norv::impl::SipImpl::SipSessionImpl::DealWithCallInfo: ";
    try {
      push(info);
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "Caught exception from on_push_callinfo_cb_ " << e.what();
    } catch (...) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kName << "Caught UNKNOWN exception from on_push_callinfo_cb_";
    }
  });
}

std::string SipImpl::SipSessionImpl::Target() {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_;
}

void SipImpl::SipSessionImpl::OnCallTerminated(int status, const char* phrase) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::OnNuaStateChange: Call to " << Target() << " is terminated.";
  int code = status;
  std::string reason = phrase != nullptr ? phrase : "";
  std::shared_ptr<CallInfo> info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PreferOwnEnd(code, reason, "norv::impl::SipImpl::SipSessionImpl::OnNuaStateChange: ");
    info = call_info_;
  }
  if (info) {
    info->Set("CallTerminateCode", std::to_string(code));
    info->Set("CallTerminateMsg", reason);
  }
  EndCall(code, reason);
}

void SipImpl::SipSessionImpl::OnNuaStateChange(int status, const char* phrase, tagi_t const* tags) {
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp = GetRtpSession();
  int callState = nua_callstate_init;
  char const* remoteSdp = nullptr;
  int audio = -1;
  int video = -1;
  int chat = -1;
  tl_gets(tags, NUTAG_CALLSTATE_REF(callState), SOATAG_REMOTE_SDP_STR_REF(remoteSdp), SOATAG_ACTIVE_AUDIO_REF(audio),
          SOATAG_ACTIVE_VIDEO_REF(video), SOATAG_ACTIVE_CHAT_REF(chat), TAG_END());
  std::string earlyAnswer;
  if (callState == nua_callstate_proceeding && remoteSdp != nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    early_answer_ = remoteSdp;
  } else if (callState == nua_callstate_completed || callState == nua_callstate_ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    earlyAnswer.swap(early_answer_);
  }
  if (callState == nua_callstate_terminated) {
    OnCallTerminated(status, phrase);
  } else if (callState == nua_callstate_completed || callState == nua_callstate_ready) {
    if (AnsweredWhileHangingUp()) {
      RecordCallState(callState);
      return;
    }
    // The library reports an answer once: one that came in a provisional
    // response is not told again with the 200.
    if (remoteSdp == nullptr && !earlyAnswer.empty()) remoteSdp = earlyAnswer.c_str();
    if (!rtp) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << kStartMedia << "No RTP instance. We are probably shutting down."
          << "Will not act on this event.";
      return;
    }
    OnConnectedState(*rtp, remoteSdp, audio, video, chat);
  }
  std::ostringstream name;
  SipImpl::NuaCallStateName(name, callState);
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kStartMedia << "The call_state is now " << name.str();
  RecordCallState(callState);
}

bool SipImpl::SipSessionImpl::AnsweredWhileHangingUp() {
  std::shared_ptr<InviteOperation> op;
  std::string target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != NUA_HANGING_UP) return false;
    if (cancelled_) op = invite_op_;
    cancelled_ = false;
    target = target_;
  }
  if (!op || op->GetNuaHandle() == nullptr) return true;
  // The answer crossed our CANCEL: the call is up at the far end and ends
  // with a BYE at once, its media never started.
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::Hangup: Hanging up connection to " << target;
  nua_bye(op->GetNuaHandle(), TAG_END());
  return true;
}

void SipImpl::SipSessionImpl::RecordCallState(int callState) {
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = last_call_state_;
    last_call_state_ = callState;
  }
  if (before == callState) return;
  std::ostringstream text;
  text << "Changing state from ";
  SipImpl::NuaCallStateName(text, before) << " to ";
  SipImpl::NuaCallStateName(text, callState);
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL) << kStartMedia << text.str();
}

void SipImpl::SipSessionImpl::OnConnectedState(VoipEngineRtp::RtpSession& rtp, char const* remoteSdp,
                                               int audio, int video, int chat) {
  std::string target;
  std::shared_ptr<CallInfo> info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = target_;
    info = call_info_;
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << kStartMedia << "Call to " << target << " is active. Audio=" << SipImpl::SdpModeName(audio)
      << ", video=" << SipImpl::SdpModeName(video) << ", chat=" << SipImpl::SdpModeName(chat);
  // The call starts at its first connected state: a re-INVITE or refresh
  // later does not start it again, and a replaced media session learns it.
  std::shared_ptr<Timestamp> start;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!call_start_) {
      call_start_ = std::make_shared<Timestamp>(Timestamp().Now());
      first = true;
    }
    start = call_start_;
  }
  rtp.SetCallStartTime(*start);
  if (info && first) {
    info->Set("CallStart", UtcNowIso8601());
    info->Set("Report-rev", "0.1");
  }
  bool failed = false;
  try {
    if (audio == 3 || audio == 2) {
      // recvonly: the peer holds the call (sendonly or a null address) and
      // wants none of our media; a dead-stream watch over a held call would
      // move or end it. Our own receive-only mode is the media session's to
      // keep.
      StartMedia(rtp, remoteSdp, audio == 3 || rtp.IsReceiveOnly());
    } else {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << kStartMedia << "Unhandled audio state (will stop audio just in case)";
      rtp.StopSend();
      rtp.FinishCallReport(false);
      rtp.StopPlayback();
    }
  } catch (const norv::ExceptionBase<AudioDeviceModuleError>& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kStartMedia << "Caught AudioDeviceModuleErrorException while starting media:" << e.what()
        << "Will terminate the call now because media initialization faied.";
    failed = true;
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kStartMedia << "Caught exception while starting media:" << e.what() << ". Will terminate the call now.";
    failed = true;
  }
  if (failed) {
    // Queued: the hang-up does not run inside the library's callback.
    std::shared_ptr<SipSessionImpl> self = shared_from_this();
    if (std::shared_ptr<SipImpl> parent = parent_.lock()) {
      parent->PostTaskAsync([self] { self->Hangup(1005, "Failed to initialize media (mic/speaker?)"); });
    }
  }
  std::string codec;
  rtp.GetSendCodecName(codec);
  NORV_LOG(norv::log::NOTICE, norv::log::GENERAL) << kStartMedia << "Using RTP codecs: " << codec;
}

void SipImpl::SipSessionImpl::StartMedia(VoipEngineRtp::RtpSession& rtp, char const* remoteSdp, bool send) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kStartMedia << "Will attempt to start audio/RTP";
  if (remoteSdp != nullptr) {
    try {
      rtp.StopSend();
      rtp.FinishCallReport(true);
      rtp.StopPlayback();
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << kStartMedia << "caught exception while stopping audio for re-config." << e.what();
    }
    const std::string sdp = remoteSdp;
    const int id = GetCodecId(sdp);
    const int handle = rtp.GetCodecHandleFromId(id);
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << kStartMedia << "Setting codec id=" << id << ", handle=" << handle;
    rtp.SetCodec(handle);
    // Telephone events go as the far end numbers them: a peer may map them
    // to another dynamic type than ours.
    if (const int events = GetDtmfPayloadType(sdp); events >= 0) rtp.SetDtmfPayloadType(events);
    const int rtpPort = GetRtpPort(sdp);
    const int rtcpPort = GetRtcpPort(sdp);
    const std::string host = GetRemoteHost(sdp);
    // The old form of hold: 0.0.0.0 would send to this very host.
    if (host != "0.0.0.0") {
      rtp.SetSendDestination(host, static_cast<uint16_t>(rtpPort), static_cast<uint16_t>(rtcpPort));
    }
  } else {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kStartMedia << "No remote SDP load!";
  }
  if (send) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kStartMedia << "Calling rtp->StartSend()";
    rtp.StartSend();
  } else {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kStartMedia << "The peer holds the call: not sending";
    rtp.StopSend();
  }
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kStartMedia << "Calling rtp->StartReceive()";
  rtp.StartReceive();
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kStartMedia << "Calling StartPlaybackAndMisc()";
  rtp.StartPlaybackAndMisc();
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kStartMedia << "Done Calling rtp->StartPlaybackAndMisc()";
}

// The answer's SDP.

namespace {

constexpr char kGetCodecId[] = "norv::impl::SipImpl::SipSessionImpl::GetCodecId: ";

// What the first audio section of an answer says, as text.
struct AudioSection {
  bool found = false;
  std::string port;
  std::string payloads;
  std::string sessionHost;
  std::string mediaHost;
  std::string rtcpPort;
  // The section's a=rtpmap lines for telephone-event/8000, their payload types.
  std::vector<std::string> eventPayloads;
};

// A hand-made reader of the three line forms: the answer is read on every
// media start, and an expression engine is several times slower.
class LineReader {
 public:
  explicit LineReader(const std::string& line) : line_(line) {}
  bool Literal(const char* text) {
    const size_t length = std::strlen(text);
    if (line_.compare(at_, length, text) != 0) return false;
    at_ += length;
    return true;
  }
  // Between min and max digits, as text.
  bool Digits(size_t min, size_t max, std::string* out = nullptr) {
    size_t end = at_;
    while (end < line_.size() && std::isdigit(static_cast<unsigned char>(line_[end]))) ++end;
    const size_t count = end - at_;
    if (count < min || count > max) return false;
    if (out != nullptr) *out = line_.substr(at_, count);
    at_ = end;
    return true;
  }
  bool Peek(char c) const { return at_ < line_.size() && line_[at_] == c; }
  size_t Skip(const char* set) {
    const size_t start = at_;
    while (at_ < line_.size() && std::strchr(set, line_[at_]) != nullptr && line_[at_] != '\0') ++at_;
    return at_ - start;
  }
  bool AtEnd() const { return at_ == line_.size(); }
  size_t Position() const { return at_; }

 private:
  const std::string& line_;
  size_t at_ = 0;
};

// "m=audio PORT[/N] RTP/AVP[ PT]* *"
bool ReadAudioLine(const std::string& line, std::string& port, std::string& payloads) {
  LineReader in(line);
  if (!in.Literal("m=audio ") || !in.Digits(1, 5, &port)) return false;
  if (in.Peek('/') && !(in.Literal("/") && in.Digits(1, SIZE_MAX))) return false;
  if (!in.Literal(" RTP/AVP")) return false;
  const size_t listStart = in.Position();
  size_t listEnd = listStart;
  for (;;) {
    if (in.Skip(" ") == 0) break;
    if (in.AtEnd()) break;
    if (!in.Digits(1, SIZE_MAX)) return false;
    listEnd = in.Position();
  }
  if (!in.AtEnd()) return false;
  payloads = line.substr(listStart, listEnd - listStart);
  return true;
}

// "c=IN IP4 A.B.C.D[/N]*[ \t]*"
bool ReadHostLine(const std::string& line, std::string& host) {
  LineReader in(line);
  if (!in.Literal("c=IN IP4 ")) return false;
  const size_t start = in.Position();
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && !in.Literal(".")) return false;
    if (!in.Digits(1, 3)) return false;
  }
  const size_t end = in.Position();
  while (in.Peek('/')) {
    if (!(in.Literal("/") && in.Digits(1, SIZE_MAX))) return false;
  }
  in.Skip(" \t");
  if (!in.AtEnd()) return false;
  host = line.substr(start, end - start);
  return true;
}

// "a=rtcp:PORT[( |\t)anything]"
bool ReadRtcpLine(const std::string& line, std::string& port) {
  LineReader in(line);
  if (!in.Literal("a=rtcp:") || !in.Digits(1, 5, &port)) return false;
  return in.AtEnd() || in.Peek(' ') || in.Peek('\t');
}

// "a=rtpmap:PT telephone-event/8000[/1]", the name in any letter case.
bool ReadEventMapLine(const std::string& line, std::string& payload) {
  LineReader in(line);
  if (!in.Literal("a=rtpmap:") || !in.Digits(1, 3, &payload) || in.Skip(" ") == 0) return false;
  std::string rest = line.substr(in.Position());
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
  for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rest == "telephone-event/8000" || rest == "telephone-event/8000/1";
}

// Line by line, so that nothing reaches into another line or section.
AudioSection ReadAudioSection(const std::string& sdp) {
  AudioSection section;
  enum { kSession, kInAudio, kAfter } where = kSession;
  std::string line;
  std::string value;
  size_t start = 0;
  while (where != kAfter && start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    line.assign(sdp, start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      if (where == kInAudio) {
        where = kAfter;
      } else if (line.rfind("m=audio ", 0) == 0) {
        // The first audio section decides, whatever its profile.
        where = kInAudio;
        std::string port;
        std::string payloads;
        if (ReadAudioLine(line, port, payloads)) {
          section.found = true;
          section.port = port;
          section.payloads = payloads;
        }
      }
      continue;
    }
    if (where == kSession && ReadHostLine(line, value)) {
      if (section.sessionHost.empty()) section.sessionHost = value;
    } else if (where == kInAudio && ReadHostLine(line, value)) {
      if (section.mediaHost.empty()) section.mediaHost = value;
    } else if (where == kInAudio && ReadRtcpLine(line, value)) {
      if (section.rtcpPort.empty()) section.rtcpPort = value;
    } else if (where == kInAudio && ReadEventMapLine(line, value)) {
      section.eventPayloads.push_back(value);
    }
  }
  return section;
}

// 1-65535, else 0.
int PortOf(const std::string& digits) {
  const int port = digits.empty() ? 0 : std::stoi(digits);
  return port <= 65535 ? port : 0;
}

}  // namespace

int SipImpl::SipSessionImpl::GetRtpPort(const std::string& sdp) {
  const AudioSection section = ReadAudioSection(sdp);
  const int port = section.found ? PortOf(section.port) : 0;
  if (port == 0) NORV_THROW(SipSession, "No RTP port");
  return port;
}

int SipImpl::SipSessionImpl::GetRtcpPort(const std::string& sdp) {
  const int port = PortOf(ReadAudioSection(sdp).rtcpPort);
  if (port == 0) {
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::GetRtcpPort: No RTCP port found in sdp message.";
  }
  return port;
}

std::string SipImpl::SipSessionImpl::GetRemoteHost(const std::string& sdp) {
  const AudioSection section = ReadAudioSection(sdp);
  const std::string host = !section.mediaHost.empty() ? section.mediaHost : section.sessionHost;
  in_addr address{};
  if (!section.found || host.empty() || inet_pton(AF_INET, host.c_str(), &address) != 1) {
    NORV_THROW(SipSession, "No remote host address");
  }
  return host;
}

int SipImpl::SipSessionImpl::GetDtmfPayloadType(const std::string& sdp) {
  const AudioSection section = ReadAudioSection(sdp);
  if (!section.found) return -1;
  std::istringstream entries(section.payloads);
  std::string entry;
  while (entries >> entry) {
    if (entry.size() > 3) continue;
    const int payload = std::stoi(entry);
    if (payload < 96 || payload > 127) continue;
    for (const std::string& mapped : section.eventPayloads)
      if (std::stoi(mapped) == payload) return payload;
  }
  return -1;
}

int SipImpl::SipSessionImpl::GetCodecId(const std::string& sdp) {
  std::shared_ptr<VoipEngineRtp::RtpSession> rtp = GetRtpSession();
  if (!rtp) NORV_THROW(SipSession, "No RTP session");
  return ChooseCodecId(sdp, VoipEngineConfig::Instance().Get(&VoipEngineSettings::codecs_),
                       [&rtp](const std::string& name) { return rtp->GetCodecIdFromName(name); });
}

int SipImpl::SipSessionImpl::ChooseCodecId(const std::string& sdp, const std::list<std::string>& preferences,
                                           const std::function<int(const std::string&)>& idOf) {
  const AudioSection section = ReadAudioSection(sdp);
  std::vector<int> offered;
  std::istringstream entries(section.payloads);
  std::string entry;
  while (entries >> entry) {
    // Payload types are 0-127: a longer number is none of ours.
    if (entry.size() <= 3) offered.push_back(std::stoi(entry));
  }
  for (const std::string& name : preferences) {
    const int id = idOf(name);
    NORV_LOG(norv::log::TRACE4, norv::log::GENERAL) << kGetCodecId << "Trying preffered codec " << id;
    for (const int candidate : offered) {
      NORV_LOG(norv::log::TRACE4, norv::log::GENERAL) << kGetCodecId << "Evaluating offered codec " << candidate;
      if (candidate != id) continue;
      NORV_LOG(norv::log::TRACE4, norv::log::GENERAL) << kGetCodecId << "Returning best possible codec " << id;
      return id;
    }
  }
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kGetCodecId << "No suitable codec found";
  NORV_THROW(SipSession, "No suitable codec found");
}

std::shared_ptr<SipImpl::SipSessionImpl::InviteOperation> SipImpl::SipSessionImpl::InviteOperation::Make(
    SipSessionImpl* session) {
  std::weak_ptr<SipImpl> parent = session->parent_;
  std::shared_ptr<UserAgent> agent = session->nua_;
  auto* made = new InviteOperation(session);
  made->agent_ = agent;
  return std::shared_ptr<InviteOperation>(made, [parent, agent](InviteOperation* op) {
    std::shared_ptr<SipImpl> loop = parent.lock();
    if (!loop || loop->IsEventThread() || agent->IsGone()) {
      delete op;
      return;
    }
    try {
      loop->PostTask([op] { delete op; });
    } catch (const std::exception&) {
      // The loop has ended; the library's handles went with the agent.
      delete op;
    }
  });
}

SipImpl::SipSessionImpl::InviteOperation::~InviteOperation() {
  // After the agent's end its handles are gone with it.
  if (handle_ != nullptr && agent_ && !agent_->IsGone()) nua_handle_destroy(handle_);
}

void SipImpl::SipSessionImpl::InviteOperation::DestroyHandle() {
  if (handle_ == nullptr) return;
  nua_handle_destroy(handle_);
  handle_ = nullptr;
}

int SipImpl::SipSessionImpl::InviteOperation::GetMethod() const { return sip_method_invite; }

namespace {

constexpr char kCreate[] = "norv::impl::SipImpl::SipSessionImpl::InviteOperation::Create: ";

}  // namespace

void SipImpl::SipSessionImpl::InviteOperation::Create(const std::string& localUri, const std::string& target,
                                                     const std::vector<std::string>& headers,
                                                     const VoipEngineSettings&) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << kCreate << "Creating Invite operation from " << localUri << " to " << target;
  // Read here so that a target the library cannot take fails the call at once.
  CreateTo(target);
  std::vector<std::string> lines(headers);
  lines.resize(6);
  const size_t given = std::min<size_t>(headers.size(), 6);
  std::shared_ptr<UserAgent> agent = session_->nua_;
  if (!agent) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kCreate << "Failed to create INVITE object";
    NORV_THROW(SipSession, "Failed to create INVITE object");
  }
  // Queued, not waited for: every later use of the handle is a task queued
  // after this one on the same loop.
  std::weak_ptr<SipSessionImpl> weak = session_->weak_from_this();
  std::shared_ptr<InviteOperation> self = shared_from_this();
  session_->GetParent()->PostTaskAsync([self, agent, weak, localUri, target, lines, given] {
    nua_handle_t* handle = nullptr;
    su_home_t* home =
        agent->nua != nullptr ? static_cast<su_home_t*>(su_home_new(sizeof(su_home_t))) : nullptr;
    // The Contact is the library's own, with the port and transport it
    // listens on, under our user name: the local URI names neither, and the
    // peer's requests in the dialog (its BYE, its hold), which a proxy sends
    // to the Contact, would go to the default port and be lost.
    const size_t scheme = localUri.find(':');
    const size_t at = localUri.find('@');
    std::string user;
    if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
      user = localUri.substr(scheme + 1, at - scheme - 1);
    }
    // The library names no transport there: a call over TCP says so, that
    // the peer's requests come over TCP too (it listens on the same port).
    const std::optional<SipUri> uri = SipUri::Parse(target);
    const bool tcp = uri && !uri->IsTls() && uri->Transport() == "tcp";
    if (sip_to_t* to = home != nullptr ? MakeTo(home, target) : nullptr) {
      handle = nua_handle(agent->nua, self.get(), NUTAG_URL(to->a_url), SIPTAG_TO(to),
                          TAG_IF(!user.empty(), NUTAG_M_USERNAME(user.c_str())),
                          TAG_IF(tcp, NUTAG_M_PARAMS("transport=tcp")), SIPTAG_FROM_STR(localUri.c_str()),
                          TAG_IF(given > 0, SIPTAG_HEADER_STR(lines[0].c_str())),
                          TAG_IF(given > 1, SIPTAG_HEADER_STR(lines[1].c_str())),
                          TAG_IF(given > 2, SIPTAG_HEADER_STR(lines[2].c_str())),
                          TAG_IF(given > 3, SIPTAG_HEADER_STR(lines[3].c_str())),
                          TAG_IF(given > 4, SIPTAG_HEADER_STR(lines[4].c_str())),
                          TAG_IF(given > 5, SIPTAG_HEADER_STR(lines[5].c_str())), TAG_END());
    }
    if (home != nullptr) su_home_unref(home);
    self->handle_ = handle;
    if (handle != nullptr) return;
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kCreate << "Failed to create INVITE object";
    if (std::shared_ptr<SipSessionImpl> session = weak.lock()) session->Hangup(1004, "OnCallPhase1 failed");
  });
}

}  // namespace norv::impl
