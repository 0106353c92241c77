// The hub connection manager driven by its hub, the routes' connect results
// and its timers in any order, one event per input byte (with the bytes of
// a data event after it). Whatever happens, a route is tried only while the
// manager connects, an accepted hub that goes away is reconnected or
// reported, and an accepted handshake leaves no route time limit running.
#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/IConnectResultHandler.h"
#include "net/IConnection.h"
#include "net/IConnectionHandler.h"
#include "net/IConnector.h"
#include "net/ITimeoutHandler.h"
#include "net/ITimerImplementation.h"
#include "net/TimerFactory.h"
#include "tests/fuzz/FuzzSupport.h"
#include "utilities/CByteStorage.h"
#include "vnc_server/ProxyConnection.h"
#include "vnc_server/ProxyManager.h"

namespace {

// Timers are told apart by their delay alone: one armed for exactly this long counts as a route
// limit, and any other delay as a reconnect.
constexpr long kRouteLimitMs = 30000;

// Aborts rather than asserts, so that a broken rule stops the run in builds with NDEBUG too.
void Require(bool condition) {
  if (!condition) std::abort();
}

// Stands in for the real timers. Nothing runs by itself: each Schedule only adds a record, and a
// timer expires when FireLast picks it. It must outlive the factory's timers, which hold a
// reference to it.
class Timers {
 public:
  struct Armed {
    long ms;
    // Weak, so an armed timer does not keep its handler alive. If the handler has gone, firing
    // only marks the record.
    std::weak_ptr<ITimeoutHandler> handler;
    // Shared with the timer that made the record, so a Cancel shows here and the flag stays
    // readable after that timer is destroyed.
    std::shared_ptr<bool> cancelled;
    bool fired = false;
  };

  TimerFactory* Factory() { return &factory_; }

  // Fires the last live timer of the route limit (route) or of any other
  // delay (a reconnect).
  void FireLast(bool route) {
    for (auto it = armed_.rbegin(); it != armed_.rend(); ++it) {
      if ((it->ms == kRouteLimitMs) != route || *it->cancelled || it->fired) continue;
      // Marked before the handler runs, because the handler may arm another timer. That can
      // reallocate armed_ and leave the iterator dangling, so the iterator is not used after the
      // call.
      it->fired = true;
      if (std::shared_ptr<ITimeoutHandler> handler = it->handler.lock()) handler->HandleTimeout(ACE_Time_Value::zero);
      return;
    }
  }
  // Counts every timer of the kind ever armed, fired and cancelled ones included. The number never
  // falls, so a rise across an event proves that a new timer was armed during it.
  int Count(bool route) const {
    int n = 0;
    for (const Armed& a : armed_) n += (a.ms == kRouteLimitMs) == route;
    return n;
  }
  bool AnyLiveRouteLimit() const {
    for (const Armed& a : armed_)
      if (a.ms == kRouteLimitMs && !*a.cancelled && !a.fired) return true;
    return false;
  }

 private:
  class Implementation : public ITimerImplementation {
   public:
    explicit Implementation(Timers& owner) : owner_(owner) {}
    long Schedule(const ACE_Time_Value* delay, const std::weak_ptr<ITimeoutHandler>* handler, bool) override {
      owner_.armed_.push_back({static_cast<long>(delay->msec()), *handler, cancelled_});
      return 1;
    }
    void Cancel() override { *cancelled_ = true; }

   private:
    Timers& owner_;
    std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
  };

  std::vector<Armed> armed_;
  TimerFactory factory_{[this] { return std::make_shared<Implementation>(*this); }};
};

// A transport that accepts every Send and discards it. AsyncSend never calls its completion.
class Connection : public IConnection {
 public:
  bool Send(const char*, unsigned) override { return true; }
  void AsyncSend(const SendPayload&, const SendCompletion&) override {}
  void SuspendReceive() override {}
  void ResumeReceive() override {}
  void Close() override {}
  const ACE_INET_Addr& GetRemoteAddress() const override { return address_; }
  const ACE_INET_Addr& GetLocalAddress() const override { return address_; }

 private:
  ACE_INET_Addr address_;
};

// Every route's attempt, by address or through the tunnel, lands here.
class Connector : public IConnector {
 public:
  // Must be set before the first Connect, as calling an empty function throws.
  std::function<void()> onAttempt;
  // In order of arrival and never shortened, so the size also serves as the number of the latest
  // attempt.
  std::vector<std::shared_ptr<IConnectResultHandler>> attempts;

  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string&,
               const std::string&) override {
    Hold(handler);
  }
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr&,
               const ACE_INET_Addr&) override {
    Hold(handler);
  }

 private:
  void Hold(const std::shared_ptr<IConnectResultHandler>& handler) {
    // Runs before the attempt is stored, so the manager's state is checked at the moment it tries
    // the route.
    onAttempt();
    attempts.push_back(handler);
  }
};

// Gives callers that want shared ownership something they can delete, while the one Connector
// stays on the stack and still collects all attempts.
class SharedConnector : public IConnector {
 public:
  explicit SharedConnector(Connector& inner) : inner_(inner) {}
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
               const std::string& local) override {
    inner_.Connect(handler, remote, local);
  }
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
               const ACE_INET_Addr& local) override {
    inner_.Connect(handler, remote, local);
  }

 private:
  Connector& inner_;
};

// The session's handling of the manager's events, run at once instead of on
// its control sequencer.
class Manager : public ProxyManager {
 public:
  explicit Manager(HubNetwork network) : ProxyManager(std::move(network), nullptr) {}

  // Weak, since a shared pointer to itself would keep the manager alive for ever. GetProxyManager
  // returns null until this is set.
  std::weak_ptr<Manager> self;
  // Only ever goes up; the event loop compares it before and after an event to see whether a
  // failure was reported.
  int failures = 0;

  std::shared_ptr<IProxyManager> GetProxyManager() override { return self.lock(); }
  void OnHubHandshakeFailed() override { ++failures; }
  void OnInvalidUser() override { ++failures; }
  void OnHubUnsupportedVersion() override { ++failures; }

  void HandleTimeout(const ACE_Time_Value&) override {
    if (GetState() == kStopped) return;
    // DoReconnect has to move on to kConnecting before it tries a route, or the check in onAttempt
    // aborts.
    SetState(kReconnecting);
    DoReconnect();
  }
  void OnConnectionClosed(const std::shared_ptr<ProxyConnection>& connection) override {
    connection->Close(true);
    ProxyManager::OnConnectionClosed(connection);
  }
  void OnConnectionData(const std::shared_ptr<CByteStorage>& data,
                        const std::shared_ptr<ProxyConnection>& connection) override {
    // Drops data from a connection that has been replaced, and data that comes after the handshake
    // is over.
    if (connection != m_ProxyConnection || GetState() != kConnecting) return;
    ProxyManager::OnConnectionData(data, connection);
    if (GetState() == kAccepted) {
      // The first capture after the acceptance.
      SetState(kSharing);
      SetReconnecting(false);
    }
  }
  void OnSlotData(const std::shared_ptr<CByteStorage>&, const std::shared_ptr<ProxyConnection>&) override {}
  void OnHubConnectFailed(const std::shared_ptr<ProxyConnection>& connection) override {
    if (connection != m_ProxyConnection) return;
    ++failures;
    SetState(kIdle);
  }
  void OnConnectionOpened(const std::shared_ptr<ProxyConnection>& connection) override {
    // A connection that opens after another took its place is closed here and never reaches the
    // base class.
    if (connection != m_ProxyConnection) {
      connection->MarkClosed();
      connection->Close(true);
      return;
    }
    ProxyManager::OnConnectionOpened(connection);
  }
  void OnUpdateSent(std::function<void()>) override {}
  void OnUpdateComplete(int) override {}
  void OnUpdateRequest() override {}

  void Start() {
    HubConnectionData data;
    data.data[0] = "127.0.0.1:2";
    data.data[1] = "127.0.0.1:1";
    data.data[2] = "127.0.0.1";
    data.data[3] = "1";
    SetHubInfo("APP", "HOST", false, data, nullptr);
    MakeConnection();
  }
  void Stop() {
    CleanUp();
    SetState(kStopped);
    SetReconnecting(false);
  }
};

// Builds an answer of 10 bytes for "OK": the second byte is 6 + 2 = 8, the number of bytes after
// the first two, and the eighth is the text's length, 2. The brace list keeps the zero bytes,
// which a C string would end at.
std::string AcceptedAnswer() {
  const std::string description = "OK";
  std::string out{0, static_cast<char>(6 + description.size()), 1, 0, 0, static_cast<char>(200), 0,
                  static_cast<char>(description.size())};
  return out + description;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Declared first and so destroyed last, after the manager and whatever timers it still holds.
  Timers timers;
  Connector connector;
  HubNetwork network;
  network.connector = [&connector](bool) -> IConnector* { return &connector; };
  network.timers = [&timers] { return timers.Factory(); };
  network.proxyFor = [](const std::string&, bool) { return std::string("127.0.0.1:3"); };
  network.boshConnector = [&connector](int, const transport::BoshDestination&, const transport::BoshProxySettings*) {
    return std::make_shared<SharedConnector>(connector);
  };
  network.prepareBosh = [] {};
  auto manager = std::make_shared<Manager>(network);
  manager->self = manager;
  connector.onAttempt = [&manager] { Require(manager->GetState() == ProxyManager::kConnecting); };

  // The open transport connection of the last attempt that completed.
  std::shared_ptr<IConnectionHandler> open;
  // The number of attempts when open was set. A later attempt makes the two differ, which marks
  // open as an older connection.
  std::size_t openAttempt = 0;
  // Attempts that have had their result: the framework reports one only.
  std::size_t settled = 0;
  manager->Start();

  for (std::size_t i = 0; i < size; ++i) {
    const int state = manager->GetState();
    const bool accepted = state == ProxyManager::kAccepted || state == ProxyManager::kSharing;
    // Taken before the event, as is the state, because handling a close may start a new attempt or
    // change the state at once.
    const bool current = open && openAttempt == connector.attempts.size();
    const int reconnects = timers.Count(false);
    const int failures = manager->failures;
    bool lost = false;
    switch (data[i] % 8) {
      case 0:
        if (settled < connector.attempts.size()) {
          // Set before the result is delivered: a route that fails may start the next one inside
          // the call. With 3 attempts, settled becomes 3, and a fourth added during the call still
          // awaits its result. Earlier attempts left without a result are passed over.
          settled = connector.attempts.size();
          auto connection = std::make_shared<Connection>();
          const std::shared_ptr<IConnectResultHandler> attempt = connector.attempts.back();
          std::shared_ptr<IConnectionHandler> handler = attempt->ConnectComplete(connection);
          if (handler) {
            open = handler;
            openAttempt = connector.attempts.size();
            attempt->Activate(handler, connection);
          }
        }
        break;
      case 1:
        if (settled < connector.attempts.size()) {
          settled = connector.attempts.size();
          connector.attempts.back()->ConnectFailed();
        }
        break;
      case 2: {
        // The next byte gives the length, capped by what is left. With size 5, i = 2 and a byte of
        // 20, it is min(20 % 16, 5 - 2 - 2) = 1. The test on i + 1 keeps the subtraction from
        // wrapping.
        const std::size_t length = i + 1 < size ? std::min<std::size_t>(data[i + 1] % 16, size - i - 2) : 0;
        if (open && length > 0) {
          const std::vector<char> input = fuzzsupport::Exact(data + i + 2, length);
          open->HandleInput(input.data(), unsigned(input.size()));
        }
        // Skips the length and data bytes even when nothing is open, so they are not read as
        // events.
        i += 1 + length;
        break;
      }
      case 3:
        if (open) {
          const std::string answer = AcceptedAnswer();
          open->HandleInput(answer.data(), unsigned(answer.size()));
        }
        break;
      case 4:
        // The framework reports a close once.
        if (open) open->ConnectionClosed();
        // Only the latest attempt's connection counts as the hub; the close of an older one
        // demands no reconnect.
        lost = current;
        open.reset();
        break;
      case 5:
        timers.FireLast(true);
        break;
      case 6:
        timers.FireLast(false);
        break;
      default:
        manager->Stop();
        open.reset();
        manager->Start();
        break;
    }
    // An accepted hub that goes is reconnected or reported.
    if (lost && accepted) Require(timers.Count(false) > reconnects || manager->failures > failures);
    // The handshake's time limit ends with its acceptance.
    if (manager->GetState() == ProxyManager::kSharing) Require(!timers.AnyLiveRouteLimit());
  }
  manager->Stop();
  return 0;
}
