// Loopback throughput of the connection framework (the reactor strategy, or
// the proactor in bench_net_loopback_proactor, built from this file): one
// and sixteen connections, each sending 64 KiB payloads into a listener
// that only counts them, against a plain blocking TCP socket pair.
// The same over TLS: the framework's TLS listener and connector against a
// blocking OpenSSL pair (SSL_write/SSL_read) over loopback, with a
// certification authority made at start.
// A run ends when the receiving side has counted every byte, for the
// framework and the pairs alike. With two or more CPUs allowed, the sending
// thread runs on the first and every receiving thread (the I/O thread, a
// pair's reader) on the second, so that both sides meet the same scheduling.
//
// BM_LoopbackVerdict alternates the framework and its reference inside
// every iteration, so that a busy machine slows both alike; its counters are
// each side's MB/s and CPU time per MB and their ratios (framework over
// reference), summarised over the repetitions by median, min and max:
//   taskset -c 6,7 bench_net_loopback --benchmark_filter=Verdict
// The other cases run one side alone (for profiling).

#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "net/IConnectResultHandler.h"
#include "net/IConnection.h"
#include "net/IConnectionAcceptor.h"
#include "net/IConnectionHandler.h"
#include "net/IConnector.h"
#include "net/IListener.h"
#include "net/IOThread.h"
#include "net/ListenerTlsContext.h"
#include "net/TlsContext.h"
#include "net/Transport.h"
#include "support/TestCa.h"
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

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The CPUs the process may use, as it started.
const std::vector<int>& AllowedCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> found;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
      }
    }
    return found;
  }();
  return cpus;
}

enum Role : int { SENDING = 0, RECEIVING = 1 };

// Puts the calling thread on its role's CPU; nothing with fewer than two.
void PinCurrentThread(Role role) {
  const std::vector<int>& cpus = AllowedCpus();
  if (cpus.size() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<size_t>(role)], &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Bytes counted by receiving threads, and a wait for a total.
class ByteCount {
 public:
  void Expect(size_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    received_ = 0;
    target_ = bytes;
  }
  void Add(size_t bytes) {
    if ((received_ += bytes) >= target_.load()) {
      std::lock_guard<std::mutex> guard(mutex_);
      done_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return received_.load() >= target_.load(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::atomic<size_t> received_{0};
  std::atomic<size_t> target_{~size_t{0}};
};

// Counts every byte that reaches any accepted connection.
class Sink : public IConnectionAcceptor,
             public IConnectionHandler,
             public std::enable_shared_from_this<Sink> {
 public:
  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>& connection) override {
    PinCurrentThread(RECEIVING);  // the I/O thread
    std::lock_guard<std::mutex> guard(mutex_);
    inbound_.push_back(connection);
    return shared_from_this();
  }
  void Activate(const std::shared_ptr<IConnectionHandler>&, const std::shared_ptr<IConnection>& c) override {
    c->ResumeReceive();
  }
  void Open(const std::shared_ptr<IConnection>&) override {}
  void ConnectionClosed() override {}
  void HandleInput(const char*, unsigned length) override { count.Add(length); }
  void CloseAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& c : inbound_) c->Close();
    inbound_.clear();
  }

  ByteCount count;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<IConnection>> inbound_;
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

// The server side of every TLS case: a certificate of a test authority that
// the client context trusts.
struct TlsMaterial {
  testsupport::TestCa ca;
  testsupport::TestCa::Leaf leaf = ca.Issue("server");
  SSL_CTX* server = nullptr;

  TlsMaterial() {
    net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr);
    server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(server, leaf.certPath.c_str());
    SSL_CTX_use_PrivateKey_file(server, leaf.keyPath.c_str(), SSL_FILETYPE_PEM);
    transport::ListenerTlsContext::Set(server);
  }
};

TlsMaterial& TheTlsMaterial() {
  static TlsMaterial* material = new TlsMaterial;  // lives for the whole run
  return *material;
}

struct Framework {
  std::shared_ptr<IOThread> io;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<IListener> listener;
  std::shared_ptr<IListener> tlsListener;
  unsigned short port = 0;
  unsigned short tlsPort = 0;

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
    TheTlsMaterial();
    tlsListener = transport::Transport::Instance()->CreateListener(1);
    tlsListener->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), sink.get());
    tlsPort = tlsListener->GetPort();
  }
  // Before the static objects go: the I/O thread still runs their loop.
  void Shutdown() {
    listener->Close();
    tlsListener->Close();
    io->Stop();
  }
};

Framework& TheFramework() {
  static Framework* framework = [] {
    auto* made = new Framework;  // lives for the whole run
    std::atexit([] { TheFramework().Shutdown(); });
    return made;
  }();
  return *framework;
}

// What one run of a side cost.
struct Cost {
  double seconds = 0;
  double cpuSeconds = 0;
  double megabytes = 0;

  Cost& operator+=(const Cost& other) {
    seconds += other.seconds;
    cpuSeconds += other.cpuSeconds;
    megabytes += other.megabytes;
    return *this;
  }
  double MegabytesPerSecond() const { return seconds > 0 ? megabytes / seconds : 0; }
  double CpuMsPerMegabyte() const { return megabytes > 0 ? cpuSeconds * 1000.0 / megabytes : 0; }
};

template <typename Body>
Cost Measure(size_t bytes, Body&& body) {
  const double cpuBefore = ProcessCpuSeconds();
  const double wallBefore = WallSeconds();
  body();
  Cost cost;
  cost.seconds = WallSeconds() - wallBefore;
  cost.cpuSeconds = ProcessCpuSeconds() - cpuBefore;
  cost.megabytes = static_cast<double>(bytes) / 1e6;
  return cost;
}

// count connections of the framework, plain or TLS, into the sink.
class FrameworkLink {
 public:
  FrameworkLink(int count, bool tls) : framework_(TheFramework()) {
    for (int i = 0; i < count; ++i) {
      auto sender = std::make_shared<Sender>();
      if (tls) {
        transport::Transport::Instance()->GetTLSConnector()->Connect(
            sender, "localhost:" + std::to_string(framework_.tlsPort), "");
      } else {
        transport::Transport::Instance()->GetTCPConnector()->Connect(
            sender, ACE_INET_Addr(framework_.port, "127.0.0.1"), ACE_INET_Addr());
      }
      auto connection = sender->WaitOpen();
      if (!connection) return;
      senders_.push_back(sender);
      connections_.push_back(connection);
    }
    payload_ = std::make_shared<CByteStorage>(std::string(kPayload, 'x').data(), kPayload);
  }
  ~FrameworkLink() {
    for (auto& connection : connections_) connection->Close();
    framework_.sink->CloseAll();
  }
  bool ok() const { return !connections_.empty(); }

  // kPerIteration bytes, spread evenly over the connections.
  Cost Run() {
    const size_t perConnection = kPerIteration / connections_.size() / kPayload;
    const size_t bytes = perConnection * kPayload * connections_.size();
    return Measure(bytes, [&] {
      framework_.sink->count.Expect(bytes);
      for (size_t p = 0; p < perConnection; ++p) {
        for (auto& connection : connections_) connection->AsyncSend(payload_, [](SendResult) {});
      }
      framework_.sink->count.Wait();
    });
  }

 private:
  Framework& framework_;
  std::vector<std::shared_ptr<Sender>> senders_;
  std::vector<std::shared_ptr<IConnection>> connections_;
  std::shared_ptr<CByteStorage> payload_;
};

// A connected blocking loopback pair: {writer, reader}, or {-1, -1}.
std::pair<int, int> SocketPair() {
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
    ::close(writer);
    ::close(listener);
    return {-1, -1};
  }
  const int reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {writer, reader};
}

// The reference: one blocking TCP socket pair, a reader thread draining and
// counting it; over TLS a bare OpenSSL session on each end, the server side
// on the reader thread, the client verifying the server.
class ReferenceLink {
 public:
  explicit ReferenceLink(bool tls) {
    std::tie(writer_, reader_) = SocketPair();
    if (writer_ < 0) return;
    SSL_CTX* server = tls ? TheTlsMaterial().server : nullptr;
    drain_ = std::thread([this, server] { Drain(server); });
    if (!tls) {
      ok_ = true;
      return;
    }
    client_ = SSL_new(net::TlsContext::Instance().native_handle());
    SSL_set_fd(client_, writer_);
    SSL_set_tlsext_host_name(client_, "localhost");
    SSL_set1_host(client_, "localhost");
    ok_ = SSL_connect(client_) == 1;
  }
  ~ReferenceLink() {
    if (client_ != nullptr && ok_) SSL_shutdown(client_);
    if (writer_ >= 0) ::shutdown(writer_, SHUT_WR);
    if (drain_.joinable()) drain_.join();
    if (client_ != nullptr) SSL_free(client_);
    if (writer_ >= 0) ::close(writer_);
    if (reader_ >= 0) ::close(reader_);
  }
  bool ok() const { return ok_; }

  Cost Run() {
    return Measure(kPerIteration, [&] {
      count_.Expect(kPerIteration);
      for (size_t sent = 0; sent < kPerIteration; sent += kPayload) {
        if (!Write()) return;
      }
      count_.Wait();
    });
  }

 private:
  bool Write() {
    if (client_ != nullptr) return SSL_write(client_, payload_.data(), static_cast<int>(kPayload)) > 0;
    for (size_t done = 0; done < kPayload;) {
      const ssize_t n = ::send(writer_, payload_.data() + done, kPayload - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void Drain(SSL_CTX* server) {
    PinCurrentThread(RECEIVING);
    std::vector<char> buffer(kPayload);
    if (server == nullptr) {
      for (ssize_t n; (n = ::recv(reader_, buffer.data(), buffer.size(), 0)) > 0;)
        count_.Add(static_cast<size_t>(n));
      return;
    }
    SSL* session = SSL_new(server);
    SSL_set_fd(session, reader_);
    if (SSL_accept(session) == 1) {
      for (int n; (n = SSL_read(session, buffer.data(), static_cast<int>(buffer.size()))) > 0;) {
        count_.Add(static_cast<size_t>(n));
      }
    }
    SSL_free(session);
  }

  int writer_ = -1;
  int reader_ = -1;
  SSL* client_ = nullptr;
  bool ok_ = false;
  std::thread drain_;
  ByteCount count_;
  const std::string payload_ = std::string(kPayload, 'x');
};

void Report(benchmark::State& state, const Cost& cost) {
  state.SetBytesProcessed(static_cast<int64_t>(cost.megabytes * 1e6));
  state.counters["cpu_ms_per_MB"] = cost.CpuMsPerMegabyte();
}

// Arguments: connections, TLS (0 or 1).
void LoopbackCases(benchmark::internal::Benchmark* cases) {
  cases->ArgNames({"connections", "tls"})->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1});
  cases->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Runs one link for every iteration and reports its total.
template <class Link>
void MeasureLink(benchmark::State& state, Link& link) {
  if (!link.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  Cost total;
  for (auto _ : state) total += link.Run();
  Report(state, total);
}

void BM_FrameworkLoopback(benchmark::State& state) {
  PinCurrentThread(SENDING);
  FrameworkLink link(static_cast<int>(state.range(0)), state.range(1) != 0);
  MeasureLink(state, link);
}
BENCHMARK(BM_FrameworkLoopback)->Apply(LoopbackCases);

// Argument: TLS (0 or 1).
void BM_ReferencePair(benchmark::State& state) {
  PinCurrentThread(SENDING);
  ReferenceLink link(state.range(0) != 0);
  MeasureLink(state, link);
}
BENCHMARK(BM_ReferencePair)->ArgNames({"tls"})->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double Min(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double Max(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// Arguments: connections, TLS (0 or 1). Both sides run in every iteration,
// the first of them taking turns.
void BM_LoopbackVerdict(benchmark::State& state) {
  PinCurrentThread(SENDING);
  const bool tls = state.range(1) != 0;
  FrameworkLink framework(static_cast<int>(state.range(0)), tls);
  ReferenceLink reference(tls);
  if (!framework.ok() || !reference.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  Cost ours;
  Cost theirs;
  bool oursFirst = true;
  for (auto _ : state) {
    if (oursFirst) ours += framework.Run();
    theirs += reference.Run();
    if (!oursFirst) ours += framework.Run();
    oursFirst = !oursFirst;
  }
  state.counters["MBps"] = ours.MegabytesPerSecond();
  state.counters["ref_MBps"] = theirs.MegabytesPerSecond();
  state.counters["ratio"] = ours.MegabytesPerSecond() / theirs.MegabytesPerSecond();
  state.counters["cpu_ms_per_MB"] = ours.CpuMsPerMegabyte();
  state.counters["ref_cpu_ms_per_MB"] = theirs.CpuMsPerMegabyte();
  state.counters["cpu_ratio"] = ours.CpuMsPerMegabyte() / theirs.CpuMsPerMegabyte();
}
BENCHMARK(BM_LoopbackVerdict)
    ->Apply(LoopbackCases)
    ->MinTime(1.0)
    ->Repetitions(7)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->ReportAggregatesOnly(true);

}  // namespace
