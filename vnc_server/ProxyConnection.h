#pragma once
// One RFB connection of the sharing session: the hub connection (id -1) or
// a local viewer accepted on the session's listener (ids 0, 1, ...). The hub
// connection finds its route, in this order: direct TCP (TLS with the TLS
// flag), the user's HTTPS-then-HTTP proxy with CONNECT, the BOSH tunnel; each
// route has 30 seconds until the owner accepts the hub's handshake answer.
// The first route that opens goes to the owner for the hub handshake; from
// then on a close or a time-out of it goes to the owner, which knows whether
// the handshake was accepted and asks for the next route only when it was
// not. When all routes have failed the owner is told once. Once open the
// connection relays bytes both ways: received bytes go to the owner, and the
// reflector sends through the IParticipant face.
//
// With the TLS flag, TLS runs end to end on every route: the proxy tunnel
// goes to the hub's TLS address and carries TLS, and the BOSH route runs TLS
// inside the tunnel to the hub's TLS port. An https:// proxy is spoken to
// over TLS (its certificate verified for its name, never plain text after a
// failure), the CONNECT and the tunnel inside; a proxy of another kind
// (socks5://) fails the proxy route.
//
// Threads: the framework's callbacks (I/O thread, BOSH pool), the connect
// timer (timer thread), the answer of the hub name's look-up (which runs on
// a thread of its own, so that no caller waits for the resolver) and the
// owner's Connect all become events of one queue, run one at a time in
// arrival order by whichever thread brought one while the queue was idle;
// so one route step runs at a time, and a late event of a route already
// left is dropped. The reflector's IParticipant
// calls and the owner's Close/MarkClosed/SendData take the state mutex only,
// which is never held while calling out. Every bound callback holds the
// connection; the owner and the timer hold it weakly.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/HubConnectionData.h"
#include "net/IConnectionHandler.h"
#include "net/ITimeoutHandler.h"
#include "net/Transport.h"
#include "vnc_server/IParticipant.h"
#include "vnc_server/IRateMeasureCallback.h"

class ACE_INET_Addr;
class CByteStorage;
class IConnection;
class IConnector;
class IProxyManager;
class IReflectorSlot;
class IRemoteLogger;
class RateMeasurer;
class Timer;
class TimerFactory;
class TunnelTls;

namespace proxy_connect {
class context;
}

// What a hub connection needs of the connection framework. An empty member
// means the process-wide framework's part, except connector and timers,
// whose absence fails the route that needs them.
struct HubNetwork {
  std::function<IConnector*(bool tls)> connector;
  std::function<TimerFactory*()> timers;
  // The proxy for a URL ("host:port", "https://host:port" for one spoken to
  // over TLS), "" for none; empty: no proxy.
  std::function<std::string(const std::string& url, bool https)> proxyFor;
  // The login the proxy settings give that proxy (named for a URL of the
  // scheme); used when the hub data carries no proxy user. Empty: none.
  std::function<bool(const std::string& proxy, bool https, std::string& user, std::string& password)> proxyLoginFor;
  // A tunnelled connector of the kind (2 clear, 3 TLS inside the tunnel)
  // through the BOSH server of the record, by way of the proxy when one is
  // given.
  std::function<std::shared_ptr<IConnector>(int kind, const transport::BoshDestination& server,
                                            const transport::BoshProxySettings* proxy)>
      boshConnector;
  // Starts what the tunnel runs on; called before every BOSH route.
  std::function<void()> prepareBosh;
};

class ProxyConnection : public IConnectionHandler,
                        public IParticipant,
                        public ITimeoutHandler,
                        public IRateMeasureCallback,
                        public std::enable_shared_from_this<ProxyConnection> {
 public:
  static constexpr int kHubId = -1;

  ProxyConnection(std::weak_ptr<IProxyManager> owner, int id, HubNetwork network);
  ~ProxyConnection() override;

  int GetId() const { return id_; }
  void SetLogSink(const std::shared_ptr<IRemoteLogger>& sink);

  // The hub connection's start: the route chain above (only the BOSH route
  // with FORCE_BOSH; the proxy route first when the hub does not resolve).
  void Connect(bool tls, const HubConnectionData& data);
  // For a connection the local listener accepted.
  void PrepareAccepted();
  // Ends the transport connection and any pending route; detaches the
  // reflector slot when there was a transport connection. dropProxyContext
  // false keeps the proxy's authentication exchange for a new connection.
  void Close(bool dropProxyContext);
  // Abandoned by the manager: a late route failure then does nothing.
  void MarkClosed();
  bool IsClosed() const;
  // Nothing without a transport connection.
  void SendData(const std::shared_ptr<CByteStorage>& data);
  // A new client slot on the owner's reflector, with this connection as its
  // participant; nothing without a reflector.
  void AttachToReflector();
  std::shared_ptr<IReflectorSlot> GetSlot() const;
  // "host:port" of the far end, for log lines; empty before the open.
  std::string PeerText() const;
  // The current route is the BOSH tunnel (the session sizes its writes).
  bool IsViaBosh() const { return viaBosh_.load(); }
  // An update the reflector sent with a completion is still being written:
  // its completion will come, or the connection closes.
  bool IsUpdateInFlight() const { return updateInFlight_.load(); }
  // Bytes of Send the transport has reported sent: how far a slow path got.
  std::uint64_t BytesSent() const { return bytesSent_.load(); }

  // IConnectionHandler (a viewer connection's own events)
  void Open(const std::shared_ptr<IConnection>& connection) override;
  void ConnectionClosed() override;
  void HandleInput(const char* data, unsigned length) override;

  // IParticipant
  void Send(const void* bytes, std::size_t length, Completion completion) override;
  void Run(std::function<void()> function) override;
  std::string GetToken() override { return "Proxy Connection"; }
  void UpdateSent() override;
  void UpdateRequested() override;

  // ITimeoutHandler: the current route's connect time-out.
  void HandleTimeout(const ACE_Time_Value& now) override;
  // IRateMeasureCallback: the send rate; the send limiter joins here.
  void OnRate(int rate) override;

  // The current route is over (a failed connect, a time-out, a close before
  // the route opened): the next route (or the final report) runs, unless the
  // manager abandoned the connection.
  void ConnectFailed();
  // A proxy wants authentication the connector cannot give.
  void OnProxyAuthRequired();
  // The owner accepted the hub's handshake answer: the route's time limit,
  // which bounds the whole handshake, ends here.
  void HandshakeAccepted();
  // The owner gives up the open route before an accepted handshake: the
  // next route runs (or the final failure is reported).
  void TryNextRoute();

 private:
  class BaseConnector;
  class RouteTimeout;
  enum class Reader { kData, kProxyResponse, kTls };
  // Events of any route; those of a route already left are dropped.
  static constexpr unsigned kAnyRoute = 0;

  // Runs the event after those queued before it, never two at once.
  void Post(std::function<void()> event);
  void PostRouteEvent(unsigned route, std::function<void()> event);
  bool IsCurrentRoute(unsigned route) const;

  void StartRoutes();
  // The hub's name looked up (ok false: it did not resolve).
  void OnHubLookedUp(bool ok, const ACE_INET_Addr& address);
  void CleanUp();
  void DirectConnect();
  void ConnectThroughProxy();
  void ConnectThroughBosh();
  void ReportConnectFailure();
  // Makes the route's connect attempt and its time limit; false when the
  // manager abandoned the connection meanwhile.
  std::shared_ptr<BaseConnector> StartAttempt();

  void DoConnectFailed();
  void DoRouteTimeout();
  // The open route ended (closed, timed out, its TLS failed): the owner is
  // told, once per route.
  void ReportRouteClosed();
  // A route already handed over to the owner is closed and reported; false
  // (nothing done) for one not handed over yet.
  bool EndHandedOverRoute();
  void DoOpen(const std::shared_ptr<IConnection>& connection);
  void DoClosed();
  void DoInput(const std::string& bytes);
  // The bytes of the route, past the TLS to the proxy when there is one.
  void ReadRoute(const char* data, unsigned length);
  void OnProxyTlsData(const char* data, unsigned length);
  void OnConnected();
  void OnProxyConnected();
  void SendProxyConnect();
  void OnProxyResponse(const char* data, unsigned length);
  void StartTunnelTls(const std::string& firstBytes);
  void OnTlsData(const char* data, unsigned length);
  void OnData(const char* data, unsigned length);
  void Log(int severity, const std::string& text);
  std::shared_ptr<IProxyManager> Owner() const { return owner_.lock(); }

  const std::weak_ptr<IProxyManager> owner_;
  const int id_;
  const HubNetwork network_;
  const std::shared_ptr<RateMeasurer> sendRate_;

  // The event queue.
  std::mutex queueMutex_;
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;

  // Touched by events only (one at a time), so without a lock.
  HubConnectionData data_;
  bool tls_ = true;
  bool resolved_ = false;
  const std::unique_ptr<ACE_INET_Addr> hub_;  // what the look-up found
  Reader reader_ = Reader::kData;
  std::function<void()> onConnected_;
  std::function<void()> nextStep_;
  std::shared_ptr<IConnector> boshConnector_;
  std::shared_ptr<TunnelTls> tunnelTls_;
  // The TLS to an https:// proxy, under the CONNECT and the tunnel.
  std::shared_ptr<TunnelTls> proxyTls_;
  bool proxySecure_ = false;
  std::string proxyHost_;
  std::string proxyAddress_;

  // Shared with the owner's and the reflector's threads.
  mutable std::mutex mutex_;
  std::shared_ptr<IRemoteLogger> sink_;
  std::shared_ptr<IConnection> connection_;
  std::shared_ptr<IReflectorSlot> slot_;
  std::shared_ptr<Timer> connectTimer_;
  std::shared_ptr<RouteTimeout> timeoutHandler_;
  std::shared_ptr<BaseConnector> connector_;
  std::shared_ptr<proxy_connect::context> proxyContext_;
  unsigned route_ = 0;
  // The route is open and the owner runs the handshake on it.
  bool handedOver_ = false;
  // The owner accepted the handshake.
  bool established_ = false;
  int updateBytes_ = 0;
  bool abandoned_ = false;
  std::atomic<bool> viaBosh_{false};
  std::atomic<bool> updateInFlight_{false};
  std::atomic<std::uint64_t> bytesSent_{0};
};

// Once per process, before the first BOSH route: starts the tunnel's
// service threads and applies the HTTP clients' process-wide options.
void PrepareBoshTransport();
// At shutdown: stops and joins what PrepareBoshTransport started, if it ran.
void StopScreenShareConnectors();
