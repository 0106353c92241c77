// Loopback throughput of the connection framework (the reactor strategy, or
// the proactor in bench_net_loopback_proactor, built from this file): one
// and sixteen connections, each sending 64 KiB payloads into a listener
// that only counts them, against a plain blocking TCP socket pair.
// Reports MB/s (bytes_per_second) and the process CPU time per MB.

#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/IConnectResultHandler.h"
#include "net/IConnection.h"
#include "net/IConnectionAcceptor.h"
#include "net/IConnectionHandler.h"
#include "net/IConnector.h"
#include "net/IListener.h"
#include "net/IOThread.h"
#include "net/Transport.h"
#include "utilities/CByteStorage.h"

namespace {

constexpr size_t kPayload = 64 * 1024;
constexpr size_t kPerIteration = 64 * 1024 * 1024;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts every byte that reaches any accepted connection.
class Sink : public IConnectionAcceptor,
             public IConnectionHandler,
             public std::enable_shared_from_this<Sink> {
 public:
  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>& connection) override {
    std::lock_guard<std::mutex> guard(mutex_);
    inbound_.push_back(connection);
    return shared_from_this();
  }
  void Activate(const std::shared_ptr<IConnectionHandler>&, const std::shared_ptr<IConnection>& c) override {
    c->ResumeReceive();
  }
  void Open(const std::shared_ptr<IConnection>&) override {}
  void ConnectionClosed() override {}
  void HandleInput(const char*, unsigned length) override {
    const size_t total = received_ += length;
    if (total >= target_) {
      std::lock_guard<std::mutex> guard(mutex_);
      done_.notify_all();
    }
  }
  void Expect(size_t bytes) {
    received_ = 0;
    target_ = bytes;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return received_.load() >= target_.load(); });
  }
  void CloseAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& c : inbound_) c->Close();
    inbound_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::shared_ptr<IConnection>> inbound_;
  std::atomic<size_t> received_{0};
  std::atomic<size_t> target_{~size_t{0}};
};

// The sending end of one connection.
class Sender : public IConnectResultHandler,
               public IConnectionHandler,
               public std::enable_shared_from_this<Sender> {
 public:
  std::shared_ptr<IConnectionHandler> ConnectComplete(
      const std::shared_ptr<IConnection>& connection) override {
    std::lock_guard<std::mutex> guard(mutex_);
    connection_ = connection;
    opened_.notify_all();
    return shared_from_this();
  }
  void Activate(const std::shared_ptr<IConnectionHandler>&, const std::shared_ptr<IConnection>& c) override {
    c->ResumeReceive();
  }
  void ConnectFailed() override {
    std::lock_guard<std::mutex> guard(mutex_);
    failed_ = true;
    opened_.notify_all();
  }
  void Open(const std::shared_ptr<IConnection>&) override {}
  void ConnectionClosed() override {}
  void HandleInput(const char*, unsigned) override {}
  std::shared_ptr<IConnection> WaitOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return connection_ || failed_; });
    return connection_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::shared_ptr<IConnection> connection_;
  bool failed_ = false;
};

struct Framework {
  std::shared_ptr<IOThread> io;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<IListener> listener;
  unsigned short port = 0;

  Framework() {
    ::signal(SIGPIPE, SIG_IGN);
#ifdef NORV_BENCH_PROACTOR
    io = StartIOThread(IOThread::PROACTOR);
#else
    io = StartIOThread(IOThread::REACTOR);
#endif
    listener = transport::Transport::Instance()->CreateListener(0);
    listener->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), sink.get());
    port = listener->GetPort();
  }
};

Framework& TheFramework() {
  static Framework* framework = new Framework;  // lives for the whole run
  return *framework;
}

void BM_FrameworkLoopback(benchmark::State& state) {
  Framework& framework = TheFramework();
  const int count = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<Sender>> senders;
  std::vector<std::shared_ptr<IConnection>> connections;
  for (int i = 0; i < count; ++i) {
    auto sender = std::make_shared<Sender>();
    transport::Transport::Instance()->GetTCPConnector()->Connect(
        sender, ACE_INET_Addr(framework.port, "127.0.0.1"), ACE_INET_Addr());
    auto connection = sender->WaitOpen();
    if (!connection) {
      state.SkipWithError("connect failed");
      return;
    }
    senders.push_back(sender);
    connections.push_back(connection);
  }
  auto payload = std::make_shared<CByteStorage>(std::string(kPayload, 'x').data(), kPayload);
  const size_t perConnection = kPerIteration / static_cast<size_t>(count) / kPayload;
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) {
    framework.sink->Expect(perConnection * kPayload * static_cast<size_t>(count));
    for (size_t p = 0; p < perConnection; ++p) {
      for (auto& connection : connections) connection->AsyncSend(payload, [](SendResult) {});
    }
    framework.sink->Wait();
  }
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  const double megabytes = static_cast<double>(state.iterations()) * perConnection * kPayload * count / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(megabytes * 1e6));
  state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / megabytes;
  for (auto& connection : connections) connection->Close();
  framework.sink->CloseAll();
}
BENCHMARK(BM_FrameworkLoopback)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: one blocking TCP socket pair, a reader thread draining it.
void BM_PlainSocketPair(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const int reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  std::thread drain([reader] {
    std::vector<char> buffer(kPayload);
    while (::recv(reader, buffer.data(), buffer.size(), 0) > 0) {
    }
  });
  const std::string payload(kPayload, 'x');
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) {
    for (size_t sent = 0; sent < kPerIteration; sent += kPayload) {
      size_t done = 0;
      while (done < kPayload)
        done += static_cast<size_t>(::send(writer, payload.data() + done, kPayload - done, 0));
    }
  }
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  const double megabytes = static_cast<double>(state.iterations()) * kPerIteration / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(megabytes * 1e6));
  state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / megabytes;
  ::shutdown(writer, SHUT_WR);
  drain.join();
  ::close(writer);
  ::close(reader);
}
BENCHMARK(BM_PlainSocketPair)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
