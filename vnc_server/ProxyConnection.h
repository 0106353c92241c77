#pragma once
// One RFB connection of the sharing session: the hub connection (id -1) or
// a local viewer accepted on the session's listener (ids 0, 1, ...). The hub
// connection finds its route (here the direct TCP or TLS route, with a
// 30-second limit until the hub's first data) and reports the outcome to
// its owner; once open it relays bytes both ways: received bytes go to the
// owner, and the reflector sends through the IParticipant face.
//
// Threads: the framework calls the connection and its connect helper on its
// I/O thread, the connect timer on the timer thread, the reflector its
// IParticipant operations from the session's tasks. The connection's own
// state is guarded by one mutex, never held while calling out. Every bound
// callback holds the connection; the owner and the timer hold it weakly.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/HubConnectionData.h"
#include "net/IConnectionHandler.h"
#include "net/ITimeoutHandler.h"
#include "vnc_server/IParticipant.h"
#include "vnc_server/IRateMeasureCallback.h"

class CByteStorage;
class IConnection;
class IConnector;
class IProxyManager;
class IReflectorSlot;
class IRemoteLogger;
class RateMeasurer;
class Timer;
class TimerFactory;

// What a hub connection needs of the connection framework; each may be
// empty, which fails the route that needs it.
struct HubNetwork {
  std::function<IConnector*(bool tls)> connector;
  std::function<TimerFactory*()> timers;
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

  // The hub connection's start: the direct route to connection-data index 1
  // (TLS when asked), then the final failure report.
  void Connect(bool tls, const HubConnectionData& data);
  // For a connection the local listener accepted.
  void PrepareAccepted();
  // Ends the transport connection and any pending route; detaches the
  // reflector slot when there was a transport connection.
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

  // IConnectionHandler
  void Open(const std::shared_ptr<IConnection>& connection) override;
  void ConnectionClosed() override;
  void HandleInput(const char* data, unsigned length) override;

  // IParticipant
  void Send(const void* bytes, std::size_t length, Completion completion) override;
  void Run(std::function<void()> function) override;
  std::string GetToken() override { return "Proxy Connection"; }
  void UpdateSent() override;
  void UpdateRequested() override;

  // ITimeoutHandler: the route's connect time-out.
  void HandleTimeout(const ACE_Time_Value& now) override;
  // IRateMeasureCallback: the send rate; the send limiter joins here.
  void OnRate(int rate) override;

  // A failed connect, a time-out or a close before the first data: the
  // route is over; the next route (or the final report) runs, unless the
  // manager abandoned the connection. Runs once per route.
  void ConnectFailed();

 private:
  class BaseConnector;

  void DirectConnect();
  void ReportConnectFailure();
  void OnConnected();
  void OnData(const char* data, unsigned length);
  void Log(int severity, const std::string& text);
  std::shared_ptr<IProxyManager> Owner() const { return owner_.lock(); }

  const std::weak_ptr<IProxyManager> owner_;
  const int id_;
  const HubNetwork network_;
  const std::shared_ptr<RateMeasurer> sendRate_;

  mutable std::mutex mutex_;
  std::shared_ptr<IRemoteLogger> sink_;
  std::shared_ptr<IConnection> connection_;
  std::shared_ptr<IReflectorSlot> slot_;
  std::shared_ptr<Timer> connectTimer_;
  std::shared_ptr<BaseConnector> connector_;
  HubConnectionData data_;
  bool tls_ = true;
  bool established_ = false;
  bool routeOver_ = false;
  std::function<void()> nextStep_;
  int updateBytes_ = 0;
  bool abandoned_ = false;
};
