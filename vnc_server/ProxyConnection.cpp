#include "vnc_server/ProxyConnection.h"

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include <cstdio>
#include <utility>

#include "log/Log.h"
#include "net/IConnectResultHandler.h"
#include "net/IConnection.h"
#include "net/IConnector.h"
#include "net/ProxyLogToSink.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"
#include "reflector/IReflector.h"
#include "reflector/IReflectorSlot.h"
#include "utilities/CByteStorage.h"
#include "vnc_server/IProxyManager.h"
#include "vnc_server/RateMeasurer.h"
#include "vnc_server/RfbLimiter.h"

namespace {
constexpr int kConnectTimeoutSeconds = 30;
}  // namespace

// Stands between the framework and the connection for one connect attempt;
// once cancelled (the next route, a close), the attempt's late results are
// dropped and a connection it still delivers is closed.
class ProxyConnection::BaseConnector : public IConnectResultHandler,
                                       public IConnectionHandler,
                                       public std::enable_shared_from_this<BaseConnector> {
 public:
  explicit BaseConnector(std::shared_ptr<ProxyConnection> owner) : owner_(std::move(owner)) {}

  void Cancel() {
    LogTrace("[SCREEN SHARE] Base Connector Cancel()");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    cancelled_ = true;
    owner_.reset();
  }

  void ConnectFailed() override {
    if (std::shared_ptr<ProxyConnection> owner = Live()) owner->ConnectFailed();
  }
  std::shared_ptr<IConnectionHandler> ConnectComplete(const std::shared_ptr<IConnection>&) override {
    LogTrace("[SCREEN SHARE] BaseConnector ConnectComplete()");
    if (!Live()) return nullptr;
    return shared_from_this();
  }
  void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                const std::shared_ptr<IConnection>& connection) override {
    LogTrace("[SCREEN SHARE] BaseConnector Activate()");
    if (!Live()) {
      connection->Close();
      return;
    }
    // Open first, so that no input arrives before the connection is known.
    handler->Open(connection);
    connection->ResumeReceive();
  }
  void Open(const std::shared_ptr<IConnection>& connection) override {
    LogTrace("[SCREEN SHARE] BaseConnector Open()");
    if (std::shared_ptr<ProxyConnection> owner = Live()) {
      owner->Open(connection);
    } else {
      connection->Close();
    }
  }
  void ConnectionClosed() override {
    LogTrace("[SCREEN SHARE] Base Connector Closed()");
    if (std::shared_ptr<ProxyConnection> owner = Live()) owner->ConnectionClosed();
  }
  void HandleInput(const char* data, unsigned length) override {
    if (std::shared_ptr<ProxyConnection> owner = Live()) owner->HandleInput(data, length);
  }

 private:
  std::shared_ptr<ProxyConnection> Live() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return cancelled_ ? nullptr : owner_;
  }

  std::recursive_mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<ProxyConnection> owner_;
};

ProxyConnection::ProxyConnection(std::weak_ptr<IProxyManager> owner, int id, HubNetwork network)
    : owner_(std::move(owner)),
      id_(id),
      network_(std::move(network)),
      sendRate_(std::make_shared<RateMeasurer>("Sent bytes per seccond:", 2)) {
  LogTrace("[SCREEN SHARE] ProxyConnection::ProxyConnection()");
}

ProxyConnection::~ProxyConnection() {
  LogTrace("[SCREEN SHARE] ProxyConnection::~ProxyConnection()");
  try {
    // No shared_from_this here: only what Close does without it.
    std::shared_ptr<IConnection> connection;
    std::shared_ptr<BaseConnector> connector;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connection.swap(connection_);
      connector.swap(connector_);
      connectTimer_.reset();
    }
    if (connector) connector->Cancel();
    if (connection) connection->Close();
  } catch (...) {
  }
}

void ProxyConnection::SetLogSink(const std::shared_ptr<IRemoteLogger>& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink;
}

void ProxyConnection::Log(int severity, const std::string& text) {
  std::shared_ptr<IRemoteLogger> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = sink_;
  }
  LogToSink(sink, static_cast<IRemoteLogger::pl_log_severity>(severity), text);
}

void ProxyConnection::Connect(bool tls, const HubConnectionData& data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = false;
    tls_ = tls;
    data_ = data;
  }
  sendRate_->SetCallback(std::make_shared<WeakRateCallback<ProxyConnection>>(weak_from_this()));
  DirectConnect();
}

void ProxyConnection::DirectConnect() {
  HubConnectionData data;
  bool tls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connector_) connector_->Cancel();
    connector_.reset();
    established_ = false;
    routeOver_ = false;
    // The HTTP proxy and tunnel routes join the chain here.
    nextStep_ = [this] { ReportConnectFailure(); };
    data = data_;
    tls = tls_;
  }
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] Direct connect to HUB");

  const std::string& address = data.data[1];
  const std::size_t colon = address.rfind(':');
  ACE_INET_Addr remote;
  const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const bool resolved = colon != std::string::npos && !host.empty() &&
                        remote.set(address.substr(colon + 1).c_str(), host.c_str()) == 0;
  IConnector* connector = network_.connector ? network_.connector(tls) : nullptr;
  TimerFactory* timers = network_.timers ? network_.timers() : nullptr;
  if (!resolved) Log(IRemoteLogger::WARN, "[SCREEN SHARE] Can not resolve HUB adress");
  if (!resolved || connector == nullptr) {
    ConnectFailed();
    return;
  }
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] Connecting to HUB " + address);

  auto attempt = std::make_shared<BaseConnector>(shared_from_this());
  std::shared_ptr<Timer> timer;
  if (timers) timer = timers->Schedule(ACE_Time_Value(kConnectTimeoutSeconds), weak_from_this());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connectTimer_ = timer;
    connector_ = attempt;
  }
  connector->Connect(attempt, remote, ACE_INET_Addr(), host);
}

void ProxyConnection::ReportConnectFailure() {
  Log(IRemoteLogger::ERROR, "[SCREEN SHARE] Failed to connect HUB! Send Connect Failed to Flash");
  if (std::shared_ptr<IProxyManager> owner = Owner()) owner->OnHubConnectFailed(shared_from_this());
}

void ProxyConnection::ConnectFailed() {
  LogDebug("[SCREEN SHARE] ProxyConnection::ConnectFailed()");
  // The next step may be the last thing that holds this connection.
  const std::shared_ptr<ProxyConnection> self = shared_from_this();
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A time-out and a failure of the same route may race; one is enough.
    if (routeOver_) return;
    routeOver_ = true;
    next = nextStep_;
  }
  Close(true);
  if (IsClosed()) {
    LogDebug("[SCREEN SHARE] ProxyConnection::ConnectFailed() - do nothing connection was closed");
    return;
  }
  if (!next) {
    // A viewer connection has no route to try: it is simply gone.
    if (std::shared_ptr<IProxyManager> owner = Owner()) owner->OnConnectionClosed(self);
    return;
  }
  Log(IRemoteLogger::ERROR, "[SCREEN SHARE] Connect Failed. Try other options");
  next();
}

void ProxyConnection::PrepareAccepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = false;
  established_ = false;
  routeOver_ = false;
  nextStep_ = nullptr;
}

void ProxyConnection::Close(bool /*dropProxyContext*/) {
  LogTrace("[SCREEN SHARE] ProxyConnection::Close()");
  std::shared_ptr<Timer> timer;
  std::shared_ptr<IConnection> connection;
  std::shared_ptr<IReflectorSlot> slot;
  std::shared_ptr<BaseConnector> connector;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.swap(connectTimer_);
    connector.swap(connector_);
    connection.swap(connection_);
    if (connection) slot.swap(slot_);
  }
  if (timer) timer->Cancel();
  if (connector) connector->Cancel();
  if (connection) connection->Close();
  if (slot) slot->Close();
}

void ProxyConnection::MarkClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = true;
}

bool ProxyConnection::IsClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandoned_;
}

void ProxyConnection::SendData(const std::shared_ptr<CByteStorage>& data) {
  std::shared_ptr<IConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = connection_;
  }
  if (connection && data) connection->AsyncSend(data, SendCompletion());
}

void ProxyConnection::AttachToReflector() {
  std::shared_ptr<IProxyManager> owner = Owner();
  std::shared_ptr<IReflector> reflector = owner ? owner->GetReflector() : nullptr;
  if (!reflector) return;
  std::shared_ptr<IReflectorSlot> slot = reflector->NewClientSlot(shared_from_this());
  std::lock_guard<std::mutex> lock(mutex_);
  slot_ = slot;
}

std::shared_ptr<IReflectorSlot> ProxyConnection::GetSlot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slot_;
}

std::string ProxyConnection::PeerText() const {
  std::shared_ptr<IConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = connection_;
  }
  if (!connection) return std::string();
  char text[64] = {0};
  connection->GetRemoteAddress().addr_to_string(text, sizeof text);
  return text;
}

void ProxyConnection::Open(const std::shared_ptr<IConnection>& connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = connection;
  }
  OnConnected();
}

void ProxyConnection::OnConnected() {
  if (std::shared_ptr<IProxyManager> owner = Owner()) owner->OnConnectionOpened(shared_from_this());
}

void ProxyConnection::ConnectionClosed() {
  bool established;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    established = established_;
  }
  if (established) {
    if (std::shared_ptr<IProxyManager> owner = Owner()) owner->OnConnectionClosed(shared_from_this());
    return;
  }
  ConnectFailed();
}

void ProxyConnection::HandleInput(const char* data, unsigned length) { OnData(data, length); }

void ProxyConnection::OnData(const char* data, unsigned length) {
  if (length == 0) return;
  std::shared_ptr<Timer> timer;
  bool nowEstablished = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A first chunk that starts with a zero byte (a short handshake answer)
    // does not count: the route's time limit still runs.
    if (!established_ && data[0] != 0) {
      established_ = nowEstablished = true;
      timer.swap(connectTimer_);
    }
  }
  if (timer) timer->Cancel();
  if (nowEstablished) LogDebug("[SCREEN SHARE] Connection id = %d established", id_);
  auto buffer = std::make_shared<CByteStorage>(data, length);
  std::shared_ptr<IProxyManager> owner = Owner();
  if (!owner) return;
  if (id_ < 0) {
    owner->OnConnectionData(buffer, shared_from_this());
  } else {
    owner->OnSlotData(buffer, shared_from_this());
  }
}

void ProxyConnection::Send(const void* bytes, std::size_t length, Completion completion) {
  std::shared_ptr<IConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = connection_;
    if (connection) updateBytes_ += static_cast<int>(length);
  }
  if (!connection) return;
  auto buffer = std::make_shared<CByteStorage>(bytes, length);
  sendRate_->Add(static_cast<int>(length));
  if (!completion) {
    connection->AsyncSend(buffer, SendCompletion());
    return;
  }
  std::weak_ptr<ProxyConnection> weak = weak_from_this();
  connection->AsyncSend(buffer, [weak, completion = std::move(completion)](SendResult result) {
    if (result != SEND_OK) return;
    std::shared_ptr<ProxyConnection> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->updateBytes_ = 0;
    }
    if (std::shared_ptr<IProxyManager> owner = self->Owner()) owner->OnUpdateSent(completion);
  });
}

void ProxyConnection::Run(std::function<void()> function) {
  if (function) function();
}

void ProxyConnection::UpdateSent() {
  if (id_ >= 0) return;
  int bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes = updateBytes_;
  }
  if (std::shared_ptr<IProxyManager> owner = Owner()) owner->OnUpdateComplete(bytes);
}

void ProxyConnection::UpdateRequested() {
  if (id_ >= 0) return;
  if (std::shared_ptr<IProxyManager> owner = Owner()) owner->OnUpdateRequest();
}

void ProxyConnection::HandleTimeout(const ACE_Time_Value&) {
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] ProxyConnection::HandleTimeout");
  ConnectFailed();
}

void ProxyConnection::OnRate(int rate) { RfbLimiter::Instance().OnRate(rate); }
