#include "vnc_server/ProxyConnection.h"

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>
#include <arpa/inet.h>

#include <cstdio>
#include <utility>

#include "log/Log.h"
#include "net/AddressLookup.h"
#include "net/HttpClientSettings.h"
#include "net/HttpRedact.h"
#include "net/IConnectResultHandler.h"
#include "net/IConnection.h"
#include "net/IConnector.h"
#include "net/ProxyConnectContext.h"
#include "net/ProxyLogToSink.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"
#include "platform/ProxyEnvironment.h"
#include "reflector/IReflector.h"
#include "reflector/IReflectorSlot.h"
#include "utilities/CByteStorage.h"
#include "vnc_server/IProxyManager.h"
#include "vnc_server/RateMeasurer.h"
#include "vnc_server/RfbLimiter.h"
#include "vnc_server/TunnelTls.h"

namespace {

constexpr int kConnectTimeoutSeconds = 30;

// Host and port of "host:port" (the last colon; brackets of an IPv6 literal
// removed); false when either is empty.
bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty();
}

// The hub's address text for the look-up: a name is looked up for IPv4 only,
// which an IPv6 address never passes: that is taken as the address it is.
std::string HubLookUpText(const std::string& host, const std::string& port) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The process-wide tunnel service, started by the first BOSH route.
std::mutex boshServiceMutex;
bool boshServiceStarted = false;

}  // namespace

// Stands between the framework and the connection for one connect attempt
// (one route); once cancelled (the next route, a close), the attempt's late
// results are dropped and a connection it still delivers is closed.
class ProxyConnection::BaseConnector : public IConnectResultHandler,
                                       public IConnectionHandler,
                                       public std::enable_shared_from_this<BaseConnector> {
 public:
  BaseConnector(std::shared_ptr<ProxyConnection> owner, unsigned route) : owner_(std::move(owner)), route_(route) {}

  void Cancel() {
    LogTrace("[SCREEN SHARE] Base Connector Cancel()");
    std::shared_ptr<ProxyConnection> owner;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
      owner.swap(owner_);
    }
    // The connection may end here, outside the lock.
  }

  // Posting may run the connection's queue on this thread, so no lock is
  // held for it; a result that loses the race with Cancel is dropped by the
  // queue, which knows the route was left.
  void ConnectFailed() override {
    std::shared_ptr<ProxyConnection> owner = Live();
    if (!owner) return;
    owner->PostRouteEvent(route_, [owner] { owner->DoConnectFailed(); });
  }
  void ProxyAuthenticationRequired() override {
    std::shared_ptr<ProxyConnection> owner = Live();
    if (!owner) return;
    owner->PostRouteEvent(route_, [owner] {
      owner->Log(IRemoteLogger::ERROR, "[SCREEN SHARE] Proxy Authentication Requiered !!!");
      owner->DoConnectFailed();
    });
  }
  std::shared_ptr<IConnectionHandler> ConnectComplete(const std::shared_ptr<IConnection>&) override {
    LogTrace("[SCREEN SHARE] BaseConnector ConnectComplete()");
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return nullptr;
    return shared_from_this();
  }
  void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                const std::shared_ptr<IConnection>& connection) override {
    LogTrace("[SCREEN SHARE] BaseConnector Activate()");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) {
        connection->Close();
        return;
      }
    }
    // Open is queued before any input, so the connection is known first.
    handler->Open(connection);
    connection->ResumeReceive();
  }
  void Open(const std::shared_ptr<IConnection>& connection) override {
    LogTrace("[SCREEN SHARE] BaseConnector Open()");
    std::shared_ptr<ProxyConnection> owner = Live();
    if (!owner) {
      connection->Close();
      return;
    }
    owner->PostRouteEvent(route_, [owner, connection] { owner->DoOpen(connection); });
  }
  void ConnectionClosed() override {
    LogTrace("[SCREEN SHARE] Base Connector Closed()");
    if (std::shared_ptr<ProxyConnection> owner = Live()) {
      owner->PostRouteEvent(route_, [owner] { owner->DoClosed(); });
    }
  }
  void HandleInput(const char* data, unsigned length) override {
    LogTrace("[SCREEN SHARE] BaseConnector HandleInput()");
    if (std::shared_ptr<ProxyConnection> owner = Live()) {
      std::string bytes(data, length);
      owner->PostRouteEvent(route_, [owner, bytes = std::move(bytes)] { owner->DoInput(bytes); });
    }
  }

 private:
  std::shared_ptr<ProxyConnection> Live() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_ ? nullptr : owner_;
  }

  std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<ProxyConnection> owner_;
  const unsigned route_;
};

// The connect timer's handler for one route: an expiry that comes after the
// route was left (a cancel that came too late) is dropped.
class ProxyConnection::RouteTimeout : public ITimeoutHandler {
 public:
  RouteTimeout(std::weak_ptr<ProxyConnection> owner, unsigned route) : owner_(std::move(owner)), route_(route) {}
  void HandleTimeout(const ACE_Time_Value&) override {
    std::shared_ptr<ProxyConnection> owner = owner_.lock();
    if (!owner) return;
    owner->PostRouteEvent(route_, [owner] { owner->DoRouteTimeout(); });
  }

 private:
  const std::weak_ptr<ProxyConnection> owner_;
  const unsigned route_;
};

ProxyConnection::ProxyConnection(std::weak_ptr<IProxyManager> owner, int id, HubNetwork network)
    : owner_(std::move(owner)),
      id_(id),
      network_(std::move(network)),
      sendRate_(std::make_shared<RateMeasurer>("Sent bytes per seccond:", 2)),
      hub_(std::make_unique<ACE_INET_Addr>()) {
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

// --- The event queue -------------------------------------------------------------

void ProxyConnection::Post(std::function<void()> event) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(event));
    if (draining_) return;
    draining_ = true;
  }
  // This thread runs the queue until it is empty; events that arrive
  // meanwhile (also from inside an event) wait their turn.
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      next();
    } catch (const std::exception& e) {
      LogError("[SCREEN SHARE] ProxyConnection: an event failed: %s", e.what());
    } catch (...) {
      LogError("[SCREEN SHARE] ProxyConnection: an event failed");
    }
  }
}

void ProxyConnection::PostRouteEvent(unsigned route, std::function<void()> event) {
  std::shared_ptr<ProxyConnection> self = shared_from_this();
  Post([self, route, event = std::move(event)] {
    if (!self->IsCurrentRoute(route)) {
      LogDebug("[SCREEN SHARE] ProxyConnection: a late event of an earlier route dropped");
      return;
    }
    event();
  });
}

bool ProxyConnection::IsCurrentRoute(unsigned route) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return route == kAnyRoute || route == route_;
}

// --- Start and routes ---------------------------------------------------------------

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
  sendRate_->SetCallback(std::make_shared<WeakRateCallback<ProxyConnection>>(weak_from_this()));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = false;
  }
  std::shared_ptr<ProxyConnection> self = shared_from_this();
  Post([self, tls, data] {
    self->tls_ = tls;
    self->data_ = data;
    self->StartRoutes();
  });
}

void ProxyConnection::StartRoutes() {
  // The tunnel's server reaches the hub by its name itself.
  if (http_client::FORCE_BOSH()) {
    ConnectThroughBosh();
    return;
  }
  std::string host;
  std::string port;
  if (!SplitAddress(data_.data[1], host, port)) {
    OnHubLookedUp(false, ACE_INET_Addr());
    return;
  }
  // The look-up may take long, or never end: it runs on a thread of its own,
  // so that a stop or the session's end never waits for it. Its answer is
  // the route chain's next event, dropped once the connection was closed.
  unsigned route;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    route = route_;
  }
  std::weak_ptr<ProxyConnection> weak = weak_from_this();
  net::LookUpAddress(HubLookUpText(host, port),
                     [weak, route](bool ok, const ACE_INET_Addr& address, const std::string&, bool later) {
                       std::shared_ptr<ProxyConnection> self = weak.lock();
                       if (!self) return;
                       auto event = [self, ok, address] { self->OnHubLookedUp(ok, address); };
                       if (later) {
                         self->PostRouteEvent(route, event);
                       } else {
                         // Already an event of the chain.
                         event();
                       }
                     });
}

void ProxyConnection::OnHubLookedUp(bool ok, const ACE_INET_Addr& address) {
  if (IsClosed()) {
    LogDebug("[SCREEN SHARE] ProxyConnection: the hub's address came after the close; dropped");
    return;
  }
  resolved_ = ok;
  *hub_ = address;
  if (!ok) {
    Log(IRemoteLogger::WARN, "[SCREEN SHARE] Can not resolve HUB adress");
    ConnectThroughProxy();
    return;
  }
  DirectConnect();
}

void ProxyConnection::CleanUp() {
  LogTrace("[SCREEN SHARE] ProxyConnection::CleanUp()");
  std::shared_ptr<BaseConnector> connector;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    established_ = false;
    handedOver_ = false;
    connector.swap(connector_);
    // Whatever the left route still sends is dropped from here on.
    if (++route_ == kAnyRoute) ++route_;
  }
  if (connector) connector->Cancel();
  viaBosh_.store(false);
  reader_ = Reader::kData;
  tunnelTls_.reset();
  proxyTls_.reset();
  boshConnector_.reset();
}

std::shared_ptr<ProxyConnection::BaseConnector> ProxyConnection::StartAttempt() {
  TimerFactory* timers = network_.timers ? network_.timers() : nullptr;
  std::shared_ptr<BaseConnector> attempt;
  std::shared_ptr<RouteTimeout> timeout;
  unsigned route;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    route = route_;
  }
  attempt = std::make_shared<BaseConnector>(shared_from_this(), route);
  timeout = std::make_shared<RouteTimeout>(weak_from_this(), route);
  std::shared_ptr<Timer> timer;
  if (timers) timer = timers->Schedule(ACE_Time_Value(kConnectTimeoutSeconds), timeout);
  bool abandoned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned = abandoned_;
    if (!abandoned) {
      connectTimer_ = timer;
      timeoutHandler_ = timeout;
      connector_ = attempt;
    }
  }
  if (abandoned) {
    // The manager let go meanwhile: no route starts.
    attempt->Cancel();
    if (timer) timer->Cancel();
    return nullptr;
  }
  return attempt;
}

void ProxyConnection::DirectConnect() {
  CleanUp();
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] Direct connect to HUB");
  nextStep_ = [this] { ConnectThroughProxy(); };
  std::string host;
  std::string port;
  // The address the route chain looked up at its start, not looked up again.
  const bool resolved = resolved_ && SplitAddress(data_.data[1], host, port);
  const ACE_INET_Addr remote = *hub_;
  IConnector* connector = network_.connector ? network_.connector(tls_) : nullptr;
  if (!resolved || connector == nullptr) {
    DoConnectFailed();
    return;
  }
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] Connecting to HUB " + data_.data[1]);
  onConnected_ = [this] { OnConnected(); };
  std::shared_ptr<BaseConnector> attempt = StartAttempt();
  if (!attempt) return;
  connector->Connect(attempt, remote, ACE_INET_Addr(), host);
}

void ProxyConnection::ConnectThroughProxy() {
  CleanUp();
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] Connect to HUB using proxy ");
  nextStep_ = [this] { ConnectThroughBosh(); };
  const std::string& hub = data_.data[1];
  std::string proxy = network_.proxyFor ? network_.proxyFor("https://" + hub, true) : std::string();
  bool httpsProxy = true;
  if (proxy.empty()) {
    Log(IRemoteLogger::WARN, "[SCREEN SHARE] no https proxy settings. Try http");
    proxy = network_.proxyFor ? network_.proxyFor("http://" + hub, false) : std::string();
    httpsProxy = false;
  }
  if (proxy.empty()) {
    Log(IRemoteLogger::WARN, "[SCREEN SHARE] no proxy settings");
    DoConnectFailed();
    return;
  }
  const plat::http::ProxyUrl parsed = plat::http::ParseProxyUrl(proxy);
  if (!parsed.SpeaksHttp()) {
    Log(IRemoteLogger::ERROR, "[SCREEN SHARE] The proxy " + parsed.Address() + " is a " + parsed.scheme +
                                  " proxy, which this route cannot speak: the proxy route is not taken");
    DoConnectFailed();
    return;
  }
  if (parsed.host.empty() || parsed.port == 0) {
    Log(IRemoteLogger::ERROR, "[SCREEN SHARE] The proxy " + parsed.Address() + " names no host and port");
    DoConnectFailed();
    return;
  }
  proxySecure_ = parsed.Secure();
  proxyHost_ = parsed.host;
  proxyAddress_ = parsed.Address();
  // With TLS the tunnel goes to the hub's TLS address and carries TLS end
  // to end; without, to the plain hub host and port.
  const std::string target = tls_ ? hub : data_.data[2] + ":" + data_.data[3];
  std::shared_ptr<proxy_connect::context> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context = proxyContext_;
  }
  if (!context) {
    // Without a user of its own the tunnel answers the proxy with the login
    // the proxy settings give it, as the process's other HTTP clients do.
    std::string user = data_.data[4];
    std::string password = data_.data[5];
    if (user.empty() && network_.proxyLoginFor && !network_.proxyLoginFor(proxy, httpsProxy, user, password)) {
      user.clear();
      password.clear();
    }
    context =
        tls_ ? proxy_connect::CreateContextForTls(hub, parsed.HostPort(), user, password)
             : proxy_connect::CreateContext(data_.data[2], data_.data[3], parsed.HostPort(), user, password);
    if (!context) {
      Log(IRemoteLogger::ERROR, "[SCREEN SHARE] Proxy Connect Failed");
      DoConnectFailed();
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    proxyContext_ = context;
  }
  onConnected_ = [this] { OnProxyConnected(); };
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] Connecting to HUB " + target + " with proxy " + proxyAddress_);
  IConnector* connector = network_.connector ? network_.connector(false) : nullptr;
  if (connector == nullptr) {
    DoConnectFailed();
    return;
  }
  std::shared_ptr<BaseConnector> attempt = StartAttempt();
  if (!attempt) return;
  connector->Connect(attempt, parsed.HostPort(), std::string());
}

void ProxyConnection::ConnectThroughBosh() {
  CleanUp();
  viaBosh_.store(true);
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] Connecting to BOSH");
  nextStep_ = [this] { ReportConnectFailure(); };
  const std::string& server = data_.data[0];
  std::string host;
  std::string port;
  // START without BOSH parameters leaves ":" here.
  if (!SplitAddress(server, host, port)) {
    Log(IRemoteLogger::INFO, "[SCREEN SHARE] No BOSH address");
    DoConnectFailed();
    return;
  }
  if (network_.prepareBosh) {
    network_.prepareBosh();
  } else {
    PrepareBoshTransport();
  }
  // With TLS, TLS runs inside the tunnel end to end to the hub's TLS port
  // (kind 3, the server not asked to add it).
  const int kind = tls_ ? 3 : 2;
  const transport::BoshDestination record{server, !tls_};
  // The URL-moniker client takes the proxy variables itself; the socket
  // client goes through the proxy, with its login, only when told, or it
  // would go straight where only the proxy leads.
  transport::BoshProxySettings proxy;
  if (!http_client::USE_URL_MON() && network_.proxyFor) {
    const std::string given = network_.proxyFor("http://" + server, false);
    const plat::http::ProxyUrl parsed = plat::http::ParseProxyUrl(given);
    if (!given.empty() && (!parsed.SpeaksHttp() || parsed.host.empty())) {
      // The socket client speaks HTTP to a proxy only (over TLS to an
      // https:// one); going round the proxy would not reach where only the
      // proxy leads.
      Log(IRemoteLogger::ERROR, "[SCREEN SHARE] The tunnel's socket client cannot speak to the proxy " +
                                    parsed.Address() + " (" + parsed.scheme +
                                    "): the BOSH route is not taken");
      DoConnectFailed();
      return;
    }
    if (!given.empty()) {
      proxy.address = parsed.HostPort();
      proxy.tls = parsed.Secure();
    }
    if (!given.empty() && network_.proxyLoginFor &&
        !network_.proxyLoginFor(given, false, proxy.user, proxy.password)) {
      proxy.user.clear();
      proxy.password.clear();
    }
  }
  const transport::BoshProxySettings* viaProxy = proxy.address.empty() ? nullptr : &proxy;
  if (network_.boshConnector) {
    boshConnector_ = network_.boshConnector(kind, record, viaProxy);
  } else if (transport::Transport* t = transport::Transport::Instance()) {
    boshConnector_ = t->CreateBoshConnector(kind, viaProxy, &record);
  }
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] Connecting  through BOSH " + server + " to HUB " + data_.data[1]);
  if (!boshConnector_) {
    DoConnectFailed();
    return;
  }
  onConnected_ = [this] { OnConnected(); };
  std::shared_ptr<BaseConnector> attempt = StartAttempt();
  if (!attempt) return;
  boshConnector_->Connect(attempt, data_.data[1], std::string());
}

void ProxyConnection::ReportConnectFailure() {
  Log(IRemoteLogger::ERROR, "[SCREEN SHARE] Failed to connect HUB! Send Connect Failed to Flash");
  if (std::shared_ptr<IProxyManager> owner = Owner()) owner->OnHubConnectFailed(shared_from_this());
}

// --- Route outcomes ---------------------------------------------------------------------

void ProxyConnection::ConnectFailed() {
  std::shared_ptr<ProxyConnection> self = shared_from_this();
  PostRouteEvent(kAnyRoute, [self] { self->DoConnectFailed(); });
}

void ProxyConnection::OnProxyAuthRequired() {
  std::shared_ptr<ProxyConnection> self = shared_from_this();
  PostRouteEvent(kAnyRoute, [self] {
    self->Log(IRemoteLogger::ERROR, "[SCREEN SHARE] Proxy Authentication Requiered !!!");
    self->DoConnectFailed();
  });
}

void ProxyConnection::HandleTimeout(const ACE_Time_Value&) {
  std::shared_ptr<ProxyConnection> self = shared_from_this();
  PostRouteEvent(kAnyRoute, [self] { self->DoRouteTimeout(); });
}

void ProxyConnection::DoConnectFailed() {
  LogDebug("[SCREEN SHARE] ProxyConnection::ConnectFailed()");
  {
    // The route is over: its time-out or failure still on the way is late.
    std::lock_guard<std::mutex> lock(mutex_);
    if (++route_ == kAnyRoute) ++route_;
  }
  Close(true);
  if (IsClosed()) {
    LogDebug("[SCREEN SHARE] ProxyConnection::ConnectFailed() - do nothing connection was closed");
    return;
  }
  std::function<void()> next;
  next.swap(nextStep_);
  if (!next) {
    // The hub connection has reported its failure already; a viewer
    // connection has no route to try: it is simply gone.
    if (id_ < 0) return;
    if (std::shared_ptr<IProxyManager> owner = Owner()) owner->OnConnectionClosed(shared_from_this());
    return;
  }
  Log(IRemoteLogger::ERROR, "[SCREEN SHARE] Connect Failed. Try other options");
  next();
}

void ProxyConnection::PrepareAccepted() {
  std::shared_ptr<ProxyConnection> self = shared_from_this();
  Post([self] {
    self->onConnected_ = [raw = self.get()] { raw->OnConnected(); };
    self->reader_ = Reader::kData;
    self->nextStep_ = nullptr;
  });
}

void ProxyConnection::Open(const std::shared_ptr<IConnection>& connection) {
  std::shared_ptr<ProxyConnection> self = shared_from_this();
  PostRouteEvent(kAnyRoute, [self, connection] { self->DoOpen(connection); });
}

void ProxyConnection::DoOpen(const std::shared_ptr<IConnection>& connection) {
  if (IsClosed()) {
    connection->Close();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = connection;
  }
  if (onConnected_) onConnected_();
}

void ProxyConnection::OnConnected() {
  {
    // From here on the owner, which runs the handshake, decides what a
    // close or a time-out of this route means.
    std::lock_guard<std::mutex> lock(mutex_);
    handedOver_ = true;
  }
  if (std::shared_ptr<IProxyManager> owner = Owner()) owner->OnConnectionOpened(shared_from_this());
}

void ProxyConnection::HandshakeAccepted() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    established_ = true;
    timer.swap(connectTimer_);
    timeoutHandler_.reset();
  }
  if (timer) timer->Cancel();
  LogDebug("[SCREEN SHARE] Connection id = %d established", id_);
}

void ProxyConnection::TryNextRoute() {
  std::shared_ptr<ProxyConnection> self = shared_from_this();
  PostRouteEvent(kAnyRoute, [self] { self->DoConnectFailed(); });
}

void ProxyConnection::DoRouteTimeout() {
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] ProxyConnection::HandleTimeout");
  bool established;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    established = established_;
  }
  if (established) return;  // accepted as the timer fired
  // Handed over: the hub took too long over the handshake.
  if (id_ < 0 && EndHandedOverRoute()) return;
  DoConnectFailed();
}

bool ProxyConnection::EndHandedOverRoute() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handedOver_) return false;
  }
  Close(true);
  ReportRouteClosed();
  return true;
}

void ProxyConnection::ReportRouteClosed() {
  {
    // The owner counts each end of a route as a lost hub: the route's other
    // end still on its way (its close, its time limit) is late.
    std::lock_guard<std::mutex> lock(mutex_);
    if (++route_ == kAnyRoute) ++route_;
  }
  if (std::shared_ptr<IProxyManager> owner = Owner()) owner->OnConnectionClosed(shared_from_this());
}

void ProxyConnection::OnProxyConnected() {
  reader_ = Reader::kProxyResponse;
  if (!proxySecure_) {
    SendProxyConnect();
    return;
  }
  // The CONNECT waits for the proxy's TLS: it carries the proxy's login.
  std::shared_ptr<IConnection> raw;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raw = connection_;
  }
  proxyTls_ = TunnelTls::Create(raw, proxyHost_, nullptr, "TLS to the proxy " + proxyAddress_);
  if (!proxyTls_ || !proxyTls_->Start()) {
    Log(IRemoteLogger::ERROR, "[SCREEN SHARE] TLS to the proxy " + proxyAddress_ + " failed");
    DoConnectFailed();
  }
}

void ProxyConnection::OnProxyTlsData(const char* data, unsigned length) {
  std::shared_ptr<TunnelTls> tls = proxyTls_;
  if (!tls) return;
  TunnelTls::FeedResult result = tls->Feed(data, length);
  if (result.ready) {
    {
      // From here on everything (the CONNECT, the tunnel) goes inside it.
      std::lock_guard<std::mutex> lock(mutex_);
      connection_ = tls;
    }
    SendProxyConnect();
  }
  if (!result.plain.empty()) ReadRoute(result.plain.data(), static_cast<unsigned>(result.plain.size()));
  if (!result.failed || proxyTls_ != tls) return;
  if (EndHandedOverRoute()) return;
  // Never again in plain text: the proxy would see the login and the hub's
  // traffic of a route that asked for TLS.
  Log(IRemoteLogger::ERROR, "[SCREEN SHARE] TLS to the proxy " + proxyAddress_ +
                                " failed (its certificate must verify for " + proxyHost_ +
                                "): the proxy route ends");
  DoConnectFailed();
}

void ProxyConnection::SendProxyConnect() {
  std::shared_ptr<IConnection> connection;
  std::shared_ptr<proxy_connect::context> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = connection_;
    context = proxyContext_;
  }
  if (!connection || !context) {
    LogError("[SCREEN SHARE]  SendProxyConnect  but (m_Connection && proxy_connect_context_) is false");
    DoConnectFailed();
    return;
  }
  LogDebug("[SCREEN SHARE]  SendProxyConnect http_connect_status_  is %d", context->result);
  // Authentication requests carry credentials (also the logged-on user's,
  // when no user name is set): only their redacted form is ever logged.
  if (data_.data[4].empty()) {
    LogInfo("[SCREEN SHARE] SS Proxy Connect Request: %s", http_client::RedactCredentials(context->request).c_str());
  }
  Log(IRemoteLogger::INFO, "[SCREEN SHARE] Proxy Connect Request");
  connection->AsyncSend(std::make_shared<CByteStorage>(context->request.data(),
                                                       static_cast<unsigned>(context->request.size())),
                        SendCompletion());
}

void ProxyConnection::OnProxyResponse(const char* data, unsigned length) {
  Log(IRemoteLogger::INFO,
      "[SCREEN SHARE]  Proxy response " + http_client::RedactCredentials(std::string(data, length)));
  std::shared_ptr<proxy_connect::context> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context = proxyContext_;
  }
  if (!context) {
    Log(IRemoteLogger::ERROR, "[SCREEN SHARE]  Proxy proxy_connect_context_ is 0 ");
    reader_ = Reader::kData;
    DoConnectFailed();
    return;
  }
  switch (context->HandleProxyResponse(data, length)) {
    case proxy_connect::RESULT_INCOMPLETE:
      return;
    case proxy_connect::RESULT_CONNECTED: {
      const std::string tunnelBytes = std::move(context->tunnel_bytes);
      if (tls_) {
        StartTunnelTls(tunnelBytes);
        return;
      }
      reader_ = Reader::kData;
      OnConnected();
      Log(IRemoteLogger::INFO, "Proxy Connect Ok ");
      if (!tunnelBytes.empty()) OnData(tunnelBytes.data(), static_cast<unsigned>(tunnelBytes.size()));
      return;
    }
    case proxy_connect::RESULT_CONTINUE:
      if (context->must_close && context->reconnects_left > 0) {
        LogDebug("[SCREEN SHARE] closing the connection to the proxy. Authentication will continue.");
        context->Reset();
        Close(false);
        ConnectThroughProxy();
        return;
      }
      Log(IRemoteLogger::INFO, "[SCREEN SHARE] Proxy Connect In progress Next Request:  " +
                                   http_client::RedactCredentials(context->request));
      SendProxyConnect();
      return;
    default:
      Log(IRemoteLogger::ERROR, "[SCREEN SHARE] Proxy Connect Failed");
      reader_ = Reader::kData;
      DoConnectFailed();
      return;
  }
}

void ProxyConnection::StartTunnelTls(const std::string& firstBytes) {
  std::shared_ptr<IConnection> raw;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raw = connection_;
  }
  std::string host;
  std::string port;
  SplitAddress(data_.data[1], host, port);
  tunnelTls_ = TunnelTls::Create(raw, host);
  if (!tunnelTls_ || !tunnelTls_->Start()) {
    Log(IRemoteLogger::ERROR, "[SCREEN SHARE] Proxy Connect Failed");
    DoConnectFailed();
    return;
  }
  Log(IRemoteLogger::INFO, "Proxy Connect Ok ");
  {
    // Sends go through TLS from here on; closing it closes the tunnel.
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = tunnelTls_;
  }
  reader_ = Reader::kTls;
  if (!firstBytes.empty()) OnTlsData(firstBytes.data(), static_cast<unsigned>(firstBytes.size()));
}

void ProxyConnection::OnTlsData(const char* data, unsigned length) {
  std::shared_ptr<TunnelTls> tls = tunnelTls_;
  if (!tls) return;
  TunnelTls::FeedResult result = tls->Feed(data, length);
  if (result.ready) OnConnected();
  if (!result.plain.empty()) OnData(result.plain.data(), static_cast<unsigned>(result.plain.size()));
  if (result.failed && !EndHandedOverRoute()) DoConnectFailed();
}

void ProxyConnection::Close(bool dropProxyContext) {
  LogTrace("[SCREEN SHARE] ProxyConnection::Close()");
  std::shared_ptr<Timer> timer;
  std::shared_ptr<IConnection> connection;
  std::shared_ptr<IReflectorSlot> slot;
  std::shared_ptr<BaseConnector> connector;
  std::shared_ptr<proxy_connect::context> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer.swap(connectTimer_);
    timeoutHandler_.reset();
    connector.swap(connector_);
    connection.swap(connection_);
    if (connection) slot.swap(slot_);
    if (dropProxyContext) context.swap(proxyContext_);
  }
  // A write still under way on a closed connection reports nothing more.
  updateInFlight_.store(false);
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
  if (!slot) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_) {
      slot_ = slot;
      return;
    }
  }
  // Closed before its slot came: Close() found none to close, and a slot
  // left open would keep the reflector and itself alive for good.
  slot->Close();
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

void ProxyConnection::ConnectionClosed() {
  std::shared_ptr<ProxyConnection> self = shared_from_this();
  PostRouteEvent(kAnyRoute, [self] { self->DoClosed(); });
}

void ProxyConnection::DoClosed() {
  bool handedOver;
  bool open;
  bool authenticating;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handedOver = handedOver_;
    open = connection_ != nullptr;
    authenticating = proxyContext_ && proxyContext_->result == proxy_connect::RESULT_CONTINUE &&
                     proxyContext_->reconnects_left > 0 && reader_ == Reader::kProxyResponse;
  }
  // A viewer connection is gone whenever it closes, data or not, unless
  // the owner closed it itself and knows.
  if (id_ >= 0 && !open) return;
  if (handedOver || id_ >= 0) {
    ReportRouteClosed();
    return;
  }
  if (authenticating) {
    LogDebug(
        "[SCREEN SHARE]  ConnectionClosed() but http_connect_status_ is in_progress. Reconnect and finish "
        "authentication");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (proxyContext_) proxyContext_->Reset();
    }
    Close(false);
    ConnectThroughProxy();
    return;
  }
  DoConnectFailed();
}

void ProxyConnection::HandleInput(const char* data, unsigned length) {
  std::shared_ptr<ProxyConnection> self = shared_from_this();
  std::string bytes(data, length);
  PostRouteEvent(kAnyRoute, [self, bytes = std::move(bytes)] { self->DoInput(bytes); });
}

void ProxyConnection::DoInput(const std::string& bytes) {
  const char* data = bytes.data();
  const unsigned length = static_cast<unsigned>(bytes.size());
  if (proxyTls_) {
    OnProxyTlsData(data, length);
    return;
  }
  ReadRoute(data, length);
}

void ProxyConnection::ReadRoute(const char* data, unsigned length) {
  switch (reader_) {
    case Reader::kProxyResponse:
      OnProxyResponse(data, length);
      return;
    case Reader::kTls:
      OnTlsData(data, length);
      return;
    case Reader::kData:
      OnData(data, length);
      return;
  }
}

void ProxyConnection::OnData(const char* data, unsigned length) {
  if (length == 0) return;
  auto buffer = std::make_shared<CByteStorage>(data, length);
  std::shared_ptr<IProxyManager> owner = Owner();
  if (!owner) return;
  if (id_ < 0) {
    owner->OnConnectionData(buffer, shared_from_this());
  } else {
    owner->OnSlotData(buffer, shared_from_this());
  }
}

// --- IParticipant ------------------------------------------------------------------------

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
  std::weak_ptr<ProxyConnection> weak = weak_from_this();
  if (!completion) {
    connection->AsyncSend(buffer, [weak, length](SendResult result) {
      std::shared_ptr<ProxyConnection> self = weak.lock();
      if (self && result == SEND_OK) self->bytesSent_ += length;
    });
    return;
  }
  updateInFlight_.store(true);
  connection->AsyncSend(buffer, [weak, length, completion = std::move(completion)](SendResult result) {
    std::shared_ptr<ProxyConnection> self = weak.lock();
    if (!self) return;
    self->updateInFlight_.store(false);
    if (result != SEND_OK) return;
    self->bytesSent_ += length;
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

void ProxyConnection::OnRate(int rate) { RfbLimiter::Instance().OnRate(rate); }

// --- The tunnel's service ----------------------------------------------------------------

void PrepareBoshTransport() {
  std::lock_guard<std::mutex> lock(boshServiceMutex);
  if (boshServiceStarted) return;
  transport::Transport* t = transport::Transport::Instance();
  if (!t) return;
  t->StartServiceThreads(false);
  if (http_client::URLMON_SET_OPTIONS() != 0) {
    LogDebug("URLMON_SET_OPTIONS done");
  } else {
    LogWarning("URLMON_SET_OPTIONS failed");
  }
  boshServiceStarted = true;
}

void StopScreenShareConnectors() {
  std::lock_guard<std::mutex> lock(boshServiceMutex);
  if (!boshServiceStarted) return;
  if (transport::Transport* t = transport::Transport::Instance()) {
    t->StopService();
    t->JoinServiceThreads();
  }
  boshServiceStarted = false;
}

