/*
 * Builds one Transport from a strategy number and hands out its connectors, timers and listeners.
 * The strategy object makes the plain and TLS kinds, while tunnelled ones come from factories that
 * other code installs in file-level slots. Those factories receive the io_context of the pool that
 * the Transport owns, so tunnelled objects share it. The slots are independent of the Transport
 * and may be filled before or after Create.
 */
#include "net/Transport.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "bosh/common/asio_thread_pool.h"

#include "net/HttpLog.h"
#include "net/IConnector.h"
#include "net/IListener.h"
#include "net/ProactorStrategy.h"
#include "net/ReactorStrategy.h"
#include "net/TimerFactory.h"
#include "net/detail/NetLog.h"

namespace transport {

namespace {
std::atomic<Transport*> g_transport{nullptr};
std::mutex g_bosh_factory_mutex;
Transport::BoshConnectorFactory g_bosh_factory;
std::mutex g_bosh_listener_mutex;
Transport::BoshListenerFactory g_bosh_listener_factory;
}  // namespace

void Transport::SetBoshConnectorFactory(BoshConnectorFactory factory) {
  std::lock_guard<std::mutex> lock(g_bosh_factory_mutex);
  g_bosh_factory = std::move(factory);
}

void Transport::SetBoshListenerFactory(BoshListenerFactory factory) {
  std::lock_guard<std::mutex> lock(g_bosh_listener_mutex);
  g_bosh_listener_factory = std::move(factory);
}

void Transport::Create(int strategy) {
  // The pointer is stored only once the constructor has returned, so a throw for an unknown
  // strategy publishes nothing.
  auto* transport = new Transport(strategy);  // lives until the process ends
  g_transport = transport;
}

Transport* Transport::Instance() { return g_transport.load(); }

// The tunnel's pool, one thread per processor, none started yet.
Transport::Transport(int strategy) : strategy_(strategy), pool_(std::make_unique<bosh::asio_thread_pool>(0)) {
  // The pool and the tunnel log through the tunnel's facade.
  http_client::RouteBoshLog();
  switch (strategy) {
    case 0:
      io_ = std::make_unique<ReactorStrategy>();
      break;
    case 1:
      io_ = std::make_unique<ProactorStrategy>();
      break;
    default:
      throw std::logic_error("Unimplemented IO Strategy");
  }
  tcpConnector_ = io_->CreateTCPConnector();
  tlsConnector_ = io_->CreateTLSConnector();
  // The lambda keeps a raw pointer to the strategy. This holds because io_ is declared before
  // timerFactory_ and is therefore destroyed after it.
  IoStrategy* io = io_.get();
  timerFactory_ = std::make_unique<TimerFactory>([io] { return io->MakeTimerImplementation(); });
}

// Defined here because the header only forward-declares the types its unique_ptr members delete.
Transport::~Transport() = default;

std::shared_ptr<IListener> Transport::CreateListener(int kind) {
  if (kind == 2) {
    BoshListenerFactory factory;
    {
      // Copied under the lock and called after it is released, so a slow factory, or one that
      // installs another, cannot block on this mutex.
      std::lock_guard<std::mutex> lock(g_bosh_listener_mutex);
      factory = g_bosh_listener_factory;
    }
    if (!factory) {
      LogWarning("Transport: tunnelled listener (kind 2) is not available");
      return nullptr;
    }
    return factory(pool_->io_service());
  }
  return io_->CreateListener(kind);
}

std::shared_ptr<IConnector> Transport::CreateBoshConnector(int kind, const BoshProxySettings* proxy,
                                                           const BoshDestination* destination) {
  BoshConnectorFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_bosh_factory_mutex);
    factory = g_bosh_factory;
  }
  // Kind 1, for example, ends here even with a factory installed.
  if ((kind != 2 && kind != 3) || !factory) {
    LogWarning("Transport: tunnelled connector (kind %d) is not available", kind);
    return nullptr;
  }
  // A std::exception from the factory becomes a logged empty pointer; anything else thrown passes
  // through to the caller.
  try {
    return factory(pool_->io_service(), kind, proxy, destination);
  } catch (const std::exception& e) {
    LogWarning("Transport: tunnelled connector (kind %d) failed: %s", kind, e.what());
    return nullptr;
  }
}

void Transport::StartServiceThreads(bool join) { pool_->start(join); }

void Transport::StopService() { pool_->stop(); }

void Transport::JoinServiceThreads() { pool_->join(); }

boost::asio::io_context& Transport::GetServiceIoContext() { return pool_->io_service(); }

int Transport::RunningServiceThreads() const { return pool_->running(); }

}  // namespace transport
