#pragma once
// The process-wide connection framework: the TCP and TLS connectors, the
// timer factory and the listeners of the chosen I/O strategy (0 reactor,
// 1 proactor), and the service thread pool of the tunnelled connections.
// Create runs once, before any other use; afterwards the object is only read
// and every operation may be called from any thread. It is never destroyed.

#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace bosh {
class asio_thread_pool;
}

class IConnector;
class IListener;
class TimerFactory;

namespace transport {

class IoStrategy;

// Where a tunnelled connector goes through: the proxy address ("host:port"),
// user and password; tls: an https:// proxy, spoken to over TLS.
struct BoshProxySettings {
  std::string address;
  std::string user;
  std::string password;
  bool tls = false;
};

// Where the far end of a tunnel connects to ("host:port"); clear: it reaches
// the destination without TLS.
struct BoshDestination {
  std::string address;
  bool clear = false;
};

class Transport {
 public:
  // Throws std::logic_error "Unimplemented IO Strategy" for an unknown
  // strategy; the process-wide pointer then stays unset.
  static void Create(int strategy);
  // Null before Create.
  static Transport* Instance();

  explicit Transport(int strategy);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  int GetStrategy() const { return strategy_; }
  IConnector* GetTCPConnector() const { return tcpConnector_.get(); }
  IConnector* GetTLSConnector() const { return tlsConnector_.get(); }
  TimerFactory* GetTimerFactory() const { return timerFactory_.get(); }

  // kind 0 TCP, 1 TLS, 2 tunnelled (see SetBoshListenerFactory); a new
  // listener, not yet open. Any other kind gives an empty pointer.
  std::shared_ptr<IListener> CreateListener(int kind);

  // The tunnel's library sits above this one; it installs the maker of
  // kind-2 listeners here at start-up. Without one, kind 2 gives an empty
  // pointer with a line saying so.
  using BoshListenerFactory = std::function<std::shared_ptr<IListener>(boost::asio::io_context& io)>;
  static void SetBoshListenerFactory(BoshListenerFactory factory);

  // kind 2 clear, 3 TLS inside the tunnel; the connector runs on the
  // service pool. An empty pointer, with a line saying why, for another
  // kind, before the tunnel's connectors are installed, or when making one
  // failed.
  std::shared_ptr<IConnector> CreateBoshConnector(int kind, const BoshProxySettings* proxy,
                                                  const BoshDestination* destination);

  // The tunnel's library sits above this one; it installs its connectors
  // here at start-up (before any CreateBoshConnector).
  using BoshConnectorFactory = std::function<std::shared_ptr<IConnector>(
      boost::asio::io_context& io, int kind, const BoshProxySettings* proxy, const BoshDestination* destination)>;
  static void SetBoshConnectorFactory(BoshConnectorFactory factory);

  // The pool's threads: as many as processors, one fewer when the caller
  // joins (it then runs the pool until StopService and joins the others).
  void StartServiceThreads(bool join);
  void StopService();
  void JoinServiceThreads();
  boost::asio::io_context& GetServiceIoContext();
  int RunningServiceThreads() const;

 private:
  int strategy_;
  std::unique_ptr<bosh::asio_thread_pool> pool_;
  std::unique_ptr<IoStrategy> io_;
  std::unique_ptr<IConnector> tcpConnector_;
  std::unique_ptr<IConnector> tlsConnector_;
  std::unique_ptr<TimerFactory> timerFactory_;
};

}  // namespace transport
