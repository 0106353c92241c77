#pragma once
// The sharing session's connection to the hub: it makes the hub connection,
// performs the hub handshake on it, decides whether a lost connection is
// reconnected (after 0, 5 and 10 seconds, three times after each accepted
// handshake; an accepted reconnect lost within a minute gives back only
// what was left before it), and reports every outcome through the hooks the session
// overrides. A hub that closes or falls silent before accepting sends a
// first start on to the next route; during a reconnect it counts as one
// more loss. It also accepts local viewers on an optional listener.
//
// Threads: every operation but Accept and Activate runs on the session's
// control sequencer, one at a time, so the manager's state needs no lock;
// the state is also published as an atomic for readers on other threads.
// Accept and Activate run on the framework's I/O thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/HubConnectionData.h"
#include "net/IConnectionAcceptor.h"
#include "utilities/CByteStorage.h"
#include "vnc_server/IProxyManager.h"
#include "vnc_server/ProxyConnection.h"

class IListener;
class IRemoteLogger;
class Timer;

class ProxyManager : public IConnectionAcceptor, public IProxyManager {
 public:
  enum State { kIdle = 0, kConnecting = 1, kAccepted = 2, kSharing = 3, kReconnecting = 4, kStopped = 5 };
  // The hub's bytes held before the RFB side exists: no more than the
  // reflector lets a slot leave unread.
  static constexpr std::size_t kMaxHeldBytes = std::size_t{4} << 20;

  // What the listener is made with; empty: no local listener.
  using ListenerMaker = std::function<std::shared_ptr<IListener>()>;

  ProxyManager(HubNetwork network, ListenerMaker makeListener);
  ~ProxyManager() override;

  // IConnectionAcceptor (I/O thread): accepted viewers get ids 0, 1, 2, ...;
  // none once the session's last owner let go.
  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>& connection) override;
  void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                const std::shared_ptr<IConnection>& connection) override;

  // Hooks of the session. GetProxyManager is empty once the session's last
  // owner let go (its destructor may still be running).
  virtual std::shared_ptr<IProxyManager> GetProxyManager() = 0;
  virtual void StartSession() {}
  virtual void OnHubHandshakeFailed() {}
  virtual void OnInvalidUser() {}
  virtual void OnHubUnsupportedVersion() {}
  // Monotonic time; the steady clock unless the session has its own.
  virtual std::chrono::steady_clock::time_point Now() const;

  // State 0, no reconnects left, not reconnecting.
  void SetHubInfo(const std::string& appId, const std::string& hostId, bool tls, const HubConnectionData& data,
                  const std::shared_ptr<IRemoteLogger>& sink);
  // A new hub connection; state 1.
  void MakeConnection();
  void DoReconnect();
  // Drops the hub connection (abandoned, so that its late failures do
  // nothing); state 0.
  void CleanUp();
  // Opens the local viewer listener on "host:port"; false when it can't.
  // Viewer connections log to the program log only. Connections of another
  // user of this machine are refused; so are those whose owner can not be
  // found, unless remote viewers are allowed (they have no owner here).
  bool StartLocalListener(const std::string& address, bool allowRemote = false);
  // The listener's port, 0 when none.
  unsigned short GetLocalListenerPort();

  // The manager's own handling of the connection events.
  void OnConnectionOpened(const std::shared_ptr<ProxyConnection>& connection) override;
  void OnConnectionData(const std::shared_ptr<CByteStorage>& data,
                        const std::shared_ptr<ProxyConnection>& connection) override;
  void OnConnectionClosed(const std::shared_ptr<ProxyConnection>& connection) override;
  void HandleTimeout(const ACE_Time_Value& now) override;
  std::shared_ptr<IReflector> GetReflector() override { return reflector_; }

  // The hub connection or a local viewer is still writing an update whose
  // completion will report it sent.
  bool AnyUpdateInFlight();
  // What the hub connection has sent so far; 0 without one.
  std::uint64_t HubBytesSent() const;

  // For good: closes every local viewer and the hub connection, with their
  // reflector slots, and refuses viewers from then on. A slot left open
  // keeps the reflector alive through itself, and once the session's tasks
  // are refused no close of a viewer would ever run.
  void CloseAllConnections();

  int GetState() const { return state_.load(); }
  int GetReconnectsLeft() const { return reconnectsLeft_.load(); }
  bool IsReconnecting() const { return reconnecting_.load(); }

 protected:
  void SetState(int state) { state_.store(state); }
  void SetReconnecting(bool reconnecting) { reconnecting_.store(reconnecting); }
  // A reconnect that reached the hub on no route (the network gone for a
  // moment: a resume, a change of network, a lost access point) waits and
  // tries again while the budget lasts, as a loss of the connection does;
  // false when it is not a reconnect or nothing is left to try.
  bool RetryFailedReconnect(const std::shared_ptr<ProxyConnection>& connection);
  // Bytes the hub sent after its accepted response, kept for the RFB side;
  // empty when none.
  std::shared_ptr<CByteStorage> TakeHeldBytes();
  // More bytes of the hub before the RFB side exists, after those held;
  // false, and nothing held any more, when they would pass kMaxHeldBytes.
  bool HoldBytes(const std::shared_ptr<CByteStorage>& data);
  void CloseLocalListener();
  const std::string& GetApplicationId() const { return appId_; }
  std::shared_ptr<IRemoteLogger> GetLogSink() const { return sink_; }

  std::shared_ptr<IReflector> reflector_;
  std::shared_ptr<ProxyConnection> m_ProxyConnection;

 private:
  // Spends one reconnect: the next attempt after 0, 5 or 10 s; false when no
  // timer can be armed.
  bool ScheduleReconnect();
  // Ends the trial of a reconnect's acceptance: lost within a minute of it,
  // the budget is what it was before that acceptance restored it.
  void SettleReconnectBudget();
  // Drops the hub connection whose handshake failed, before the failure is
  // reported.
  void GiveUpHandshake(const std::shared_ptr<ProxyConnection>& connection);

  HubNetwork network_;
  ListenerMaker makeListener_;
  std::atomic<int> state_{kIdle};
  std::atomic<bool> reconnecting_{false};
  std::shared_ptr<IRemoteLogger> sink_;
  CByteStorage receive_;
  std::shared_ptr<CByteStorage> held_;
  std::string appId_;
  std::string hostId_;
  bool tls_ = false;
  HubConnectionData data_;
  std::shared_ptr<IListener> listener_;
  std::atomic<int> nextLocalId_{0};
  std::atomic<bool> allowRemote_{false};
  // The accepted local viewers, until they close: the network and the
  // reflector's slot hold them only weakly. Accepted on the I/O thread,
  // closed on the session's.
  std::mutex localLock_;
  std::map<int, std::shared_ptr<ProxyConnection>> localViewers_;
  bool localClosed_ = false;  // localLock_
  // The session, held by an accepted viewer from Accept to its Activate
  // (localLock_).
  std::map<const IConnectionHandler*, std::shared_ptr<IProxyManager>> activating_;
  // Counted on the session's thread, read from any (as the state).
  std::atomic<int> reconnectsLeft_{0};
  std::shared_ptr<Timer> reconnectTimer_;
  // A reconnect's acceptance on trial: when it came and the budget it replaced.
  bool onTrial_ = false;
  std::chrono::steady_clock::time_point acceptedAt_{};
  int budgetBefore_ = 0;
};
