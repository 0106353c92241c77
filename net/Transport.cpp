#include "net/Transport.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/IConnector.h"
#include "net/IListener.h"
#include "net/ProactorStrategy.h"
#include "net/ReactorStrategy.h"
#include "net/TimerFactory.h"
#include "net/detail/NetLog.h"

namespace transport {

namespace {
std::atomic<Transport*> g_transport{nullptr};
}

// The asio pool of the tunnelled connections: its run does not end for lack
// of work, and no thread starts before StartServiceThreads.
class Transport::ServicePool {
 public:
  ServicePool() : work_(boost::asio::make_work_guard(io_)) {
    const unsigned processors = std::thread::hardware_concurrency();
    count_ = processors == 0 ? 1 : static_cast<int>(processors);
  }

  void Start(bool join) {
    const int spawn = join ? count_ - 1 : count_;
    for (int i = 0; i < spawn; ++i) threads_.emplace_back([this] { Run(); });
    if (join) {
      Run();
      Join();
    }
  }

  void Run() {
    ++running_;
    for (;;) {
      try {
        io_.run();
        LogInfo("Thread Pool - clean exit");
        break;
      } catch (const std::exception& e) {
        LogError("Thread Pool - exception: %s", e.what());
      }
    }
    --running_;
  }

  void Join() {
    for (auto& thread : threads_) {
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    threads_.clear();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::atomic<int> running_{0};
  int count_ = 1;
};

void Transport::Create(int strategy) {
  auto* transport = new Transport(strategy);  // lives until the process ends
  g_transport = transport;
}

Transport* Transport::Instance() { return g_transport.load(); }

Transport::Transport(int strategy) : strategy_(strategy), pool_(std::make_unique<ServicePool>()) {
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
  IoStrategy* io = io_.get();
  timerFactory_ = std::make_unique<TimerFactory>([io] { return io->MakeTimerImplementation(); });
}

Transport::~Transport() = default;

std::shared_ptr<IListener> Transport::CreateListener(int kind) {
  if (kind == 2) {
    LogWarning("Transport: tunnelled listener (kind 2) is not available");
    return nullptr;
  }
  return io_->CreateListener(kind);
}

std::shared_ptr<IConnector> Transport::CreateBoshConnector(int kind, const BoshProxySettings*,
                                                           const BoshDestination*) {
  LogWarning("Transport: tunnelled connector (kind %d) is not available", kind);
  return nullptr;
}

void Transport::StartServiceThreads(bool join) { pool_->Start(join); }

void Transport::StopService() { pool_->io_.stop(); }

void Transport::JoinServiceThreads() { pool_->Join(); }

boost::asio::io_context& Transport::GetServiceIoContext() { return pool_->io_; }

int Transport::RunningServiceThreads() const { return pool_->running_.load(); }

}  // namespace transport
