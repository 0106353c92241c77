#include "vnc_server/ProxyManager.h"

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include <utility>

#include "log/Log.h"
#include "net/IConnection.h"
#include "net/IListener.h"
#include "net/OwnUsersConnection.h"
#include "net/ProxyLogToSink.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"
#include "utilities/TArgumentMap.h"
#include "vnc_server/HandshakeGenerator.h"

namespace {

constexpr int kReconnectBudget = 3;
// How long a reconnected hub must keep the share before its acceptance
// counts: one that drops it sooner (another start of the same share taking
// its place in turn, a hub dying behind its balancer) would otherwise be
// reconnected at once, for ever.
constexpr std::chrono::seconds kReconnectTrial{60};

std::string Text(const CByteStorage& bytes) {
  std::string text(bytes.Data() ? bytes.Data() : "", bytes.Length());
  // RespCode carries its NUL.
  const std::size_t nul = text.find('\0');
  return nul == std::string::npos ? text : text.substr(0, nul);
}

std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace

ProxyManager::ProxyManager(HubNetwork network, ListenerMaker makeListener)
    : network_(std::move(network)), makeListener_(std::move(makeListener)) {}

ProxyManager::~ProxyManager() {
  CloseLocalListener();
  CloseAllConnections();
}

std::shared_ptr<IConnectionHandler> ProxyManager::Accept(const std::shared_ptr<IConnection>& connection) {
  char peer[64] = {0};
  connection->GetRemoteAddress().addr_to_string(peer, sizeof peer);
  // The listener closes only in the session's destructor: an accept may come
  // after the last owner let go. Held from here, the session lives on until
  // Activate has run.
  std::shared_ptr<IProxyManager> owner = GetProxyManager();
  if (!owner) {
    LogInfo("Local viewer connection from %s refused: the session is ending", peer);
    return nullptr;
  }
  // A local viewer gets the desktop and may drive it: only the user who
  // shares may be one, whatever process on the machine connects.
  if (!IsOwnUsersConnection(*connection, allowRemote_.load())) return nullptr;
  std::lock_guard<std::mutex> lock(localLock_);
  // Accepted while the session closed its connections: nothing would close
  // this one.
  if (localClosed_) return nullptr;
  const int id = nextLocalId_.fetch_add(1);
  LogInfo("Local viewer connection id = %d accepted from %s", id, peer);
  auto viewer = std::make_shared<ProxyConnection>(owner, id, network_);
  viewer->PrepareAccepted();
  localViewers_[id] = viewer;
  activating_[viewer.get()] = std::move(owner);
  return viewer;
}

void ProxyManager::Activate(const std::shared_ptr<IConnectionHandler>& handler,
                            const std::shared_ptr<IConnection>& connection) {
  std::shared_ptr<IProxyManager> owner;
  {
    std::lock_guard<std::mutex> lock(localLock_);
    auto it = activating_.find(handler.get());
    if (it != activating_.end()) {
      owner = std::move(it->second);
      activating_.erase(it);
    }
  }
  handler->Open(connection);
  connection->ResumeReceive();
  // The session may end with owner here, on this thread, once Open is done.
}

void ProxyManager::SetHubInfo(const std::string& appId, const std::string& hostId, bool tls,
                              const HubConnectionData& data, const std::shared_ptr<IRemoteLogger>& sink) {
  appId_ = appId;
  hostId_ = hostId;
  tls_ = tls;
  data_ = data;
  sink_ = sink;
  SetState(kIdle);
  reconnectsLeft_ = 0;
  onTrial_ = false;
  SetReconnecting(false);
}

std::chrono::steady_clock::time_point ProxyManager::Now() const { return std::chrono::steady_clock::now(); }

void ProxyManager::MakeConnection() {
  receive_.Release();
  held_.reset();
  m_ProxyConnection = std::make_shared<ProxyConnection>(GetProxyManager(), ProxyConnection::kHubId, network_);
  m_ProxyConnection->SetLogSink(sink_);
  SetState(kConnecting);
  // Connect may report a failure at once; the connection is current by then.
  std::shared_ptr<ProxyConnection> connection = m_ProxyConnection;
  connection->Connect(tls_, data_);
  LogDebug("ProxyManager::MakeConnection() m_ProxyConnection is %s", Pointer(connection.get()).c_str());
}

void ProxyManager::DoReconnect() {
  SettleReconnectBudget();
  SetReconnecting(true);
  // A reconnect still waiting out its delay is this one's: left armed, it
  // would tear down the connection made here.
  reconnectTimer_.reset();
  if (m_ProxyConnection) {
    m_ProxyConnection->MarkClosed();
    m_ProxyConnection->Close(true);
  }
  LogDebug("ProxyManager::DoReconnect() m_ProxyConnection was %s", Pointer(m_ProxyConnection.get()).c_str());
  m_ProxyConnection.reset();
  MakeConnection();
}

void ProxyManager::CleanUp() {
  if (m_ProxyConnection) {
    LogDebug("ProxyManager::CleanUp() m_ProxyConnection was %s", Pointer(m_ProxyConnection.get()).c_str());
    m_ProxyConnection->MarkClosed();
    m_ProxyConnection->Close(true);
    m_ProxyConnection.reset();
  }
  reconnectTimer_.reset();
  onTrial_ = false;
  SetState(kIdle);
  receive_.Release();
  held_.reset();
}

bool ProxyManager::StartLocalListener(const std::string& address, bool allowRemote) {
  allowRemote_.store(allowRemote);
  ACE_INET_Addr local;
  if (local.set(address.c_str()) != 0) {
    LogError("Local viewer listener: \"%s\" is not an address", address.c_str());
    return false;
  }
  std::shared_ptr<IListener> listener = makeListener_ ? makeListener_() : nullptr;
  if (!listener) {
    LogError("Local viewer listener: no listener for %s", address.c_str());
    return false;
  }
  if (!listener->Open(local, this)) return false;
  listener_ = listener;
  return true;
}

unsigned short ProxyManager::GetLocalListenerPort() { return listener_ ? listener_->GetPort() : 0; }

void ProxyManager::OnConnectionOpened(const std::shared_ptr<ProxyConnection>& connection) {
  LogToSink(sink_, IRemoteLogger::INFO, "Connection to HUB opened. " + connection->PeerText());
  auto request = std::make_shared<CByteStorage>();
  if (!HandshakeGenerator::BuildRequest(appId_, hostId_, *request)) {
    LogToSink(sink_, IRemoteLogger::ERROR, "Hub handshake: the application or host id is too long");
    GiveUpHandshake(connection);
    OnHubHandshakeFailed();
    return;
  }
  if (GetState() == kConnecting) {
    // A new route's answer starts here: what an earlier route's hub began
    // before it went would be read as the start of this one.
    receive_.Release();
    held_.reset();
    connection->SendData(request);
  } else {
    LogToSink(sink_, IRemoteLogger::ERROR, "Proxy manager in the wrong state do nothing");
    connection->MarkClosed();
  }
}

void ProxyManager::OnConnectionData(const std::shared_ptr<CByteStorage>& data,
                                    const std::shared_ptr<ProxyConnection>& connection) {
  if (GetState() != kConnecting || !data) return;
  receive_.Append(data->Data(), data->Length());
  TArgumentMap values;
  std::size_t consumed = receive_.Length();
  const int result = HandshakeGenerator::ParseResponse(values, receive_.Data(), &consumed);
  switch (result) {
    case HandshakeGenerator::kNeedMore:
      return;
    case HandshakeGenerator::kUnsupportedVersion:
      GiveUpHandshake(connection);
      OnHubUnsupportedVersion();
      return;
    case HandshakeGenerator::kInvalid:
      GiveUpHandshake(connection);
      OnInvalidUser();
      return;
    case HandshakeGenerator::kAccepted:
      break;
    default:
      LogToSink(sink_, IRemoteLogger::ERROR, "Handshake Failed unknown status " + std::to_string(result));
      GiveUpHandshake(connection);
      OnHubHandshakeFailed();
      return;
  }
  CByteStorage code;
  CByteStorage description;
  if (!values.Get("RespCode", code) || !values.Get("RespDesc", description)) {
    GiveUpHandshake(connection);
    OnHubHandshakeFailed();
    return;
  }
  const std::string codeText = Text(code);
  // Every code but 404 lets the session go on (hubs may say "go ahead"
  // with other codes than 200), so the answer is kept in the log.
  LogInfo("Hub response: '%s %s'", codeText.c_str(), Text(description).c_str());
  if (consumed < receive_.Length()) {
    // The hub spoke on in the same chunk: those bytes are the RFB side's.
    held_ = std::make_shared<CByteStorage>(receive_.Data() + consumed, receive_.Length() - consumed);
  }
  receive_.Release();
  if (codeText == "404") {
    held_.reset();
    return;
  }
  if (IsReconnecting()) {
    onTrial_ = true;
    acceptedAt_ = Now();
    budgetBefore_ = reconnectsLeft_;
  }
  reconnectsLeft_ = kReconnectBudget;
  SetState(kAccepted);
  if (connection) connection->HandshakeAccepted();
  LogInfo("HandshakeGenerator::resOK: m_reconnects_left =%d", reconnectsLeft_.load());
}

void ProxyManager::GiveUpHandshake(const std::shared_ptr<ProxyConnection>& connection) {
  // A hub that refused closes next (or falls silent): that is not a lost
  // route to try again, and the user has been told once already.
  if (!connection) return;
  connection->MarkClosed();
  connection->Close(true);
}

bool ProxyManager::AnyUpdateInFlight() {
  if (m_ProxyConnection && m_ProxyConnection->IsUpdateInFlight()) return true;
  std::lock_guard<std::mutex> lock(localLock_);
  for (const auto& viewer : localViewers_) {
    if (viewer.second->IsUpdateInFlight()) return true;
  }
  return false;
}

std::uint64_t ProxyManager::HubBytesSent() const {
  return m_ProxyConnection ? m_ProxyConnection->BytesSent() : 0;
}

void ProxyManager::CloseAllConnections() {
  std::map<int, std::shared_ptr<ProxyConnection>> viewers;
  {
    std::lock_guard<std::mutex> lock(localLock_);
    localClosed_ = true;
    viewers.swap(localViewers_);
  }
  // Abandoned first: an open still queued on a viewer then closes its
  // transport instead of taking it, and a slot still to come is closed as
  // it comes.
  for (const auto& viewer : viewers) {
    viewer.second->MarkClosed();
    viewer.second->Close(true);
  }
  if (m_ProxyConnection) {
    m_ProxyConnection->MarkClosed();
    m_ProxyConnection->Close(true);
  }
}

std::shared_ptr<CByteStorage> ProxyManager::TakeHeldBytes() { return std::move(held_); }

bool ProxyManager::HoldBytes(const std::shared_ptr<CByteStorage>& data) {
  if (!data || data->Length() == 0) return true;
  const std::size_t held = held_ ? held_->Length() : 0;
  if (data->Length() > kMaxHeldBytes - held) {
    held_.reset();
    return false;
  }
  if (!held_) held_ = std::make_shared<CByteStorage>();
  held_->Append(data->Data(), data->Length());
  return true;
}

void ProxyManager::CloseLocalListener() {
  if (listener_) listener_->Close();
}

void ProxyManager::OnConnectionClosed(const std::shared_ptr<ProxyConnection>& connection) {
  if (connection->GetId() >= 0) {
    LogInfo("Client connection id = %d closed.", connection->GetId());
    std::shared_ptr<ProxyConnection> released;
    {
      std::lock_guard<std::mutex> lock(localLock_);
      auto it = localViewers_.find(connection->GetId());
      if (it != localViewers_.end() && it->second == connection) {
        released = std::move(it->second);
        localViewers_.erase(it);
      }
    }
    return;  // released here, outside the lock
  }
  if (connection != m_ProxyConnection) {
    LogToSink(sink_, IRemoteLogger::INFO, "Old Connection to HUB closed. " + Pointer(connection.get()));
    return;
  }
  LogToSink(sink_, IRemoteLogger::INFO, "Connection to HUB closed. " + Pointer(connection.get()));
  if (connection->IsClosed()) {
    // Its refusal has been reported: no other route and no reconnect.
    LogInfo("The hub connection had failed its handshake; its close changes nothing");
    return;
  }
  const int state = GetState();
  if (state == kIdle || state == kStopped) return;
  if (state == kConnecting && !IsReconnecting()) {
    // The hub went (or fell silent) before accepting the handshake: the
    // start goes on with the next route, as for a route that never opened.
    connection->TryNextRoute();
    return;
  }
  SettleReconnectBudget();
  if (reconnectsLeft_ == 0 || !ScheduleReconnect()) OnHubConnectFailed(connection);
}

void ProxyManager::SettleReconnectBudget() {
  if (!onTrial_) return;
  onTrial_ = false;
  if (Now() - acceptedAt_ < kReconnectTrial) reconnectsLeft_ = budgetBefore_;
}

bool ProxyManager::ScheduleReconnect() {
  const int delay = 15 - 5 * reconnectsLeft_;
  --reconnectsLeft_;
  TimerFactory* timers = network_.timers ? network_.timers() : nullptr;
  std::shared_ptr<IProxyManager> self = GetProxyManager();
  reconnectTimer_ = timers ? timers->Schedule(ACE_Time_Value(delay), self) : nullptr;
  if (!reconnectTimer_) {
    LogError("ProxyManager: no timer for the reconnect in %d s", delay);
    return false;
  }
  return true;
}

bool ProxyManager::RetryFailedReconnect(const std::shared_ptr<ProxyConnection>& connection) {
  if (connection != m_ProxyConnection || !IsReconnecting() || reconnectsLeft_ == 0) return false;
  const int state = GetState();
  if (state == kIdle || state == kStopped) return false;
  LogToSink(sink_, IRemoteLogger::WARN,
            "No route reaches the HUB now; reconnects left: " + std::to_string(reconnectsLeft_.load()));
  return ScheduleReconnect();
}

void ProxyManager::HandleTimeout(const ACE_Time_Value&) { DoReconnect(); }
