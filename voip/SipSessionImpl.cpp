#include "voip/SipSessionImpl.h"

#include <sofia-sip/nta_tag.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_alloc.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "log/Log.h"
#include "platform/Fs.h"
#include "platform/NetAddress.h"
#include "transport/GetClientTransport.h"
#include "transport/Pipeline.h"
#include "voip/SipPipeAdapter.h"
#include "voip/SipSessionImplStun.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

// The user agent layer's log, exported by the library without a header.
extern "C" su_log_t nua_log[];

namespace norv::impl {

namespace {

std::atomic<int> g_instances{0};

// Where the system keeps its trusted certificate authorities (Debian's
// ca-certificates bundle).
constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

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

  static void OnEvent(nua_event_t event, int status, char const* phrase, nua_t* nua, nua_magic_t* magic,
                      nua_handle_t* handle, nua_hmagic_t* handleMagic, sip_t const* sip, tagi_t tags[]);
  static void OnDestroyTimer(su_root_magic_t*, su_timer_t* timer, su_timer_arg_t* argument);

  // On the event thread.
  void StartShutdown() {
    if (nua == nullptr || shutdown_started) return;
    shutdown_started = true;
    nua_shutdown(nua);
  }
  bool IsGone() {
    std::lock_guard<std::mutex> lock(mutex);
    return gone;
  }
};

// The texts the transport-library record points into.
struct SipImpl::SipSessionImpl::TransportLibStrings {
  std::string server_host, tls_host, proxy_host, proxy_user, proxy_password;
};

void SipImpl::SipSessionImpl::UserAgent::OnEvent(nua_event_t event, int status, char const* phrase, nua_t*,
                                                  nua_magic_t* magic, nua_handle_t*, nua_hmagic_t*, sip_t const*,
                                                  tagi_t[]) {
  auto* agent = static_cast<UserAgent*>(magic);
  if (IsLogEnabled(norv::log::TRACE1, norv::log::GENERAL)) {
    std::ostringstream name;
    SipImpl::NuaEventName(name, event);
    NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnNuaEvent: " << name.str() << " " << status << " "
        << (phrase != nullptr ? phrase : "");
  }
  if (agent == nullptr || event != nua_r_shutdown || status < 200) return;
  // The agent may not be destroyed inside its own callback: at the loop's
  // next turn.
  std::shared_ptr<SipImpl> parent = agent->parent.lock();
  su_root_t* root = parent ? parent->GetRoot() : nullptr;
  su_timer_t* timer = root != nullptr ? su_timer_create(su_root_task(root), 1) : nullptr;
  auto* cell = new std::shared_ptr<UserAgent>(agent->self.lock());
  if (timer == nullptr || !*cell || su_timer_set(timer, &OnDestroyTimer, cell) != 0) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::OnNuaEvent: Cannot schedule the user agent's destruction";
    delete cell;
    if (timer != nullptr) su_timer_destroy(timer);
  }
}

void SipImpl::SipSessionImpl::UserAgent::OnDestroyTimer(su_root_magic_t*, su_timer_t* timer,
                                                         su_timer_arg_t* argument) {
  std::unique_ptr<std::shared_ptr<UserAgent>> cell(static_cast<std::shared_ptr<UserAgent>*>(argument));
  su_timer_destroy(timer);
  UserAgent& agent = **cell;
  if (agent.nua != nullptr) nua_destroy(agent.nua);
  agent.nua = nullptr;
  {
    std::lock_guard<std::mutex> lock(agent.mutex);
    agent.gone = true;
    agent.cond.notify_all();
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::OnNuaEvent: The user agent has shut down";
  if (std::shared_ptr<SipImpl> parent = agent.parent.lock()) parent->OnSessionShutDown();
}

SipImpl::SipSessionImpl::SipSessionImpl(SipImpl& parent, const std::string& hint, bool sipOverTransportLib)
    : home_(MakeHome(), &DestroyHome), parent_(parent.shared_from_this()), hint_(hint) {
  const VoipEngineSettings settings = VoipEngineConfig::Instance().Snapshot();
  if (sipOverTransportLib) UseTransportLibForSip();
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
  static std::mutex preparedMutex;
  static std::optional<std::pair<std::string, std::string>> prepared;
  std::lock_guard<std::mutex> lock(preparedMutex);
  if (prepared && prepared->first == extraCaFile) return prepared->second;
  const std::string temp = plat::fs::TempDir();
  if (temp.empty()) return {};
  std::string bundle = ReadFile(kSystemCaBundle);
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
  if (!plat::fs::MakeDirs(folder, 0700)) return {};
  // Written whole under a name of this process, then renamed: a reader never
  // sees half a file.
  const std::string target = folder + "/cafile.pem";
  const std::string written = target + "." + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    out << bundle;
    if (!out) return {};
  }
  if (std::rename(written.c_str(), target.c_str()) != 0) {
    std::remove(written.c_str());
    return {};
  }
  prepared.emplace(extraCaFile, folder);
  return folder;
}

void SipImpl::SipSessionImpl::CreateUserAgent(const VoipEngineSettings& settings) {
  std::string sipUrl, sipsUrl;
  const bool bind = !local_ip_.empty();
  if (bind) {
    sipUrl = "sip:" + local_ip_ + ":0";
    sipsUrl = "sips:" + local_ip_ + ":0";
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::SipSessionImpl: Binding to: " << sipUrl << " and " << sipsUrl;
  }
  // Outgoing TLS is verified, also without a local address: the system's
  // authorities plus a configured one, and the certificate must name the
  // host connected to.
  const std::string certificates = PrepareCertificateFolder(settings.sip_tls_ca_file_);
  const int verify = TPTLS_VERIFY_OUT | TPTLS_VERIFY_SUBJECTS_OUT;
  const int refresher = settings.sip_session_refresh_mode_ >= 0 && settings.sip_session_refresh_mode_ <= 3
                            ? settings.sip_session_refresh_mode_
                            : 0;
  std::shared_ptr<SipImpl> parent = GetParent();
  pipe_adapter_ = SipPipeAdapter::ForSession(GetTransportLibSipConfig(), hint_, settings, parent, callback_sequencer_);
  const std::string outboundProxy = pipe_adapter_ ? pipe_adapter_->ProxyUri() : "";
  auto agent = std::make_shared<UserAgent>();
  agent->parent = parent;
  agent->self = agent;
  // Made on the event thread: the library's objects belong to its loop.
  parent->PostTask([&, agent] {
    su_llog(nua_log, 0, "Custom Sofia Sip Build: calling nua_create\n");
    su_llog(nua_log, 0, "Custom Sofia Sip Build: calling tl_adup\n");
    agent->nua = nua_create(
        parent->GetRoot(), &UserAgent::OnEvent, agent.get(), TAG_IF(bind, NUTAG_URL(sipUrl.c_str())),
        TAG_IF(bind, NUTAG_SIPS_URL(sipsUrl.c_str())), TPTAG_TLS_VERIFY_POLICY(verify),
        TAG_IF(!outboundProxy.empty(), NUTAG_PROXY(outboundProxy.c_str())),
        TAG_IF(bind, TPTAG_KEEPALIVE(20000)), TPTAG_TLS_VERIFY_POLICY(verify),
        SOATAG_AF(SOA_AF_IP4_ONLY), NTATAG_TLS_RPORT(1), NTATAG_CLIENT_RPORT(1), NTATAG_TCP_RPORT(1),
        TPTAG_LOG(settings.sip_message_log_ ? 1 : 0), NUTAG_SESSION_REFRESHER(refresher),
        NUTAG_UPDATE_REFRESH(settings.sip_session_refresh_update_ ? 1 : 0),
        NUTAG_SESSION_TIMER(static_cast<unsigned>(settings.sip_session_timeout_)),
        NUTAG_MIN_SE(static_cast<unsigned>(settings.sip_session_min_timeout_)),
        NUTAG_REFRESH_WITHOUT_SDP(settings.sip_refresh_without_sdp_ ? 1 : 0),
        TPTAG_KEEPALIVE(static_cast<unsigned>(settings.sip_keep_alive_) * 1000u),
        TPTAG_PINGPONG(static_cast<unsigned>(settings.sip_ping_pong_) * 1000u),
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
  NorvTransportServerConfig config{};
  config.server_host = transport_lib_strings_->server_host.c_str();
  config.server_port = settings.transport_server_port_;
  config.tls_host = transport_lib_strings_->tls_host.c_str();
  config.tls_port = settings.tls_transport_server_port_;
  config.proxy_host = transport_lib_strings_->proxy_host.c_str();
  config.proxy_port = settings.proxy_port_;
  config.proxy_user = transport_lib_strings_->proxy_user.c_str();
  config.proxy_password = transport_lib_strings_->proxy_password.c_str();
  config.allowed_kinds = static_cast<uint32_t>(settings.transports_);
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
  static const std::regex kUri(R"(^sip[s]?:(.*@)?([0-9a-zA-Z\.\-\_]+)(:(\d+))?)");
  std::smatch match;
  if (!std::regex_search(hint_, match, kUri) || match[2].length() == 0) return false;
  const std::string host = match[2];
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

std::optional<NorvTransportServerConfig> SipImpl::SipSessionImpl::GetTransportLibSipConfig() const {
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
  return NUA_INIT;
}

void SipImpl::SipSessionImpl::Shutdown() {
  if (!nua_ || nua_->IsGone()) return;
  std::shared_ptr<UserAgent> agent = nua_;
  std::shared_ptr<SipImpl> parent = parent_.lock();
  if (!parent) return;
  parent->PostTask([agent] { agent->StartShutdown(); });
}

void SipImpl::SipSessionImpl::WaitForCallEnded() { done_waiter_.Wait(); }

void SipImpl::SipSessionImpl::Call(const std::string&, const std::map<std::string, std::string>&) {
  NORV_THROW(SipSession, "Placing calls is not available");
}

void SipImpl::SipSessionImpl::Hangup(int, const std::string&) {
  NORV_THROW(SipSession, "Hanging up calls is not available");
}

std::string SipImpl::SipSessionImpl::GetCallId() { return {}; }
bool SipImpl::SipSessionImpl::IsActive() { return false; }
SsVoip::CallStates SipImpl::SipSessionImpl::GetCallState() { return SsVoip::NOT_CONNECTED; }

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
}

void SipImpl::SipSessionImpl::SetCallQualityObserver(const std::shared_ptr<SsVoip::CallQualityObserver>& observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer;
}

std::shared_ptr<SsVoip::CallQualityObserver> SipImpl::SipSessionImpl::GetCallQualityObserver() {
  std::lock_guard<std::mutex> lock(mutex_);
  return observer_;
}

void SipImpl::SipSessionImpl::SetRtpOverTcp() { NORV_THROW(SipSession, "RTP over TCP is not available"); }

void SipImpl::SipSessionImpl::RenegotiateSdp() {
  NORV_THROW(SipSession, "Re-negotiating calls is not available");
}

bool SipImpl::SipSessionImpl::IsInvitePending() { return false; }
void SipImpl::SipSessionImpl::Notify(Notifications) {}

bool SipImpl::SipSessionImpl::IsSipOverTransportLib() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transport_lib_sip_config_.has_value();
}

void SipImpl::SipSessionImpl::PostCallbackTask(std::function<void()> task) {
  if (callback_sequencer_) callback_sequencer_->PostCallback(std::move(task));
}

}  // namespace norv::impl
