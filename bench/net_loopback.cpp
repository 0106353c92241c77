// Loopback throughput of the connection framework (the reactor strategy, or
// the proactor in bench_net_loopback_proactor, built from this file): one
// and sixteen connections, each sending 64 KiB payloads into a listener
// that only counts them, against as many plain TCP socket pairs served by
// one thread in the same way.
// The same over TLS: the framework's TLS listener and connector against
// OpenSSL sessions (SSL_write/SSL_read) over loopback pairs, with a
// certification authority made at start.
// A run ends when the receiving side has counted every byte, for the
// framework and the pairs alike. With two or more CPUs allowed, the
// benchmark's thread runs on the first and the thread that serves the
// connections (the framework's I/O thread, the pairs' loop) on the second,
// so that both sides have the same thread layout.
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
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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

// The reference: the strongest simple program doing the framework's work in
// its thread layout. As many loopback socket pairs as the framework has
// connections (over TLS a bare OpenSSL session on each end, the client
// verifying the server), all non-blocking. The benchmark's thread writes
// each payload straight into its pair while the socket takes it, as the
// framework's sender does; a pair whose socket is full is handed, with the
// payloads queued behind, to one thread on the receiving CPU that finishes
// its writes when there is room and drains every pair, counting: the
// framework's I/O thread.
class ReferenceLink {
 public:
  ReferenceLink(int count, bool tls) : pairs_(static_cast<size_t>(count)) {
    SSL_CTX* server = tls ? TheTlsMaterial().server : nullptr;
    for (Pair& pair : pairs_) {
      std::tie(pair.writer, pair.reader) = SocketPair();
      if (pair.writer < 0) return;
      if (tls && !Handshake(pair, server)) return;
      // The framework's socket options: a payload's tail past a full
      // segment is not held back for an acknowledgement.
      const int on = 1;
      ::setsockopt(pair.writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(pair.reader, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::fcntl(pair.writer, F_SETFL, ::fcntl(pair.writer, F_GETFL) | O_NONBLOCK);
      ::fcntl(pair.reader, F_SETFL, ::fcntl(pair.reader, F_GETFL) | O_NONBLOCK);
    }
    epoll_ = ::epoll_create1(0);
    wake_ = ::eventfd(0, EFD_NONBLOCK);
    Watch(wake_, EPOLLIN, kWake);
    for (size_t i = 0; i < pairs_.size(); ++i) Watch(pairs_[i].reader, EPOLLIN, kReader + i);
    loop_ = std::thread([this] { Loop(); });
    ok_ = true;
  }
  ~ReferenceLink() {
    if (loop_.joinable()) {
      {
        std::lock_guard<std::mutex> guard(handoverMutex_);
        stop_ = true;
      }
      Wake();
      loop_.join();
    }
    for (Pair& pair : pairs_) {
      if (pair.client != nullptr) SSL_free(pair.client);
      if (pair.server != nullptr) SSL_free(pair.server);
      if (pair.writer >= 0) ::close(pair.writer);
      if (pair.reader >= 0) ::close(pair.reader);
    }
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
  }
  bool ok() const { return ok_; }

  // kPerIteration bytes, spread evenly over the pairs, in the framework's
  // order: one payload to each pair in turn.
  Cost Run() {
    const size_t perPair = kPerIteration / pairs_.size() / kPayload;
    const size_t bytes = perPair * kPayload * pairs_.size();
    return Measure(bytes, [&] {
      count_.Expect(bytes);
      for (size_t p = 0; p < perPair; ++p) {
        for (size_t i = 0; i < pairs_.size(); ++i) Send(i);
      }
      count_.Wait();
    });
  }

 private:
  struct Pair {
    int writer = -1;
    int reader = -1;
    SSL* client = nullptr;
    SSL* server = nullptr;
    std::mutex mutex;          // guards queued and handedOver
    size_t queued = 0;         // payloads not yet fully written
    bool handedOver = false;   // the loop writes; the sender only queues
    size_t offset = 0;         // into the payload being written (plain TCP)
    bool registered = false;   // with epoll for room to write (loop only)
  };
  static constexpr uint64_t kWake = 0;
  static constexpr uint64_t kReader = 1;
  static constexpr uint64_t kWriter = 1u << 20;

  static bool Handshake(Pair& pair, SSL_CTX* server) {
    pair.client = SSL_new(net::TlsContext::Instance().native_handle());
    SSL_set_fd(pair.client, pair.writer);
    SSL_set_tlsext_host_name(pair.client, "localhost");
    SSL_set1_host(pair.client, "localhost");
    pair.server = SSL_new(server);
    SSL_set_fd(pair.server, pair.reader);
    bool accepted = false;
    std::thread accept([&] { accepted = SSL_accept(pair.server) == 1; });
    const bool connected = SSL_connect(pair.client) == 1;
    accept.join();
    return connected && accepted;
  }
  void Watch(int fd, uint32_t events, uint64_t tag, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    ::epoll_ctl(epoll_, op, fd, &event);
  }
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Writes the pair's queued payloads until none is left (true) or the
  // socket is full (false). Over TLS a write that found no room is repeated
  // with the same arguments.
  bool WriteQueued(Pair& pair) {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(pair.mutex);
        if (pair.queued == 0) {
          pair.handedOver = false;
          return true;
        }
      }
      if (pair.client != nullptr) {
        if (SSL_write(pair.client, payload_.data(), static_cast<int>(kPayload)) <= 0) return false;
      } else {
        const ssize_t n = ::send(pair.writer, payload_.data() + pair.offset, kPayload - pair.offset, 0);
        if (n < 0) return false;
        pair.offset += static_cast<size_t>(n);
        if (pair.offset < kPayload) continue;
        pair.offset = 0;
      }
      std::lock_guard<std::mutex> guard(pair.mutex);
      --pair.queued;
    }
  }

  // The sender's side: one more payload for pair index.
  void Send(size_t index) {
    Pair& pair = pairs_[index];
    {
      std::lock_guard<std::mutex> guard(pair.mutex);
      ++pair.queued;
      if (pair.handedOver) return;
    }
    if (WriteQueued(pair)) return;
    {
      std::lock_guard<std::mutex> guard(pair.mutex);
      pair.handedOver = true;
    }
    {
      std::lock_guard<std::mutex> guard(handoverMutex_);
      handedOver_.push_back(index);
    }
    Wake();
  }

  // The loop's side: writes while there is room, and stops watching for
  // room once the pair is back with the sender.
  void Continue(size_t index) {
    Pair& pair = pairs_[index];
    const bool done = WriteQueued(pair);
    Watch(pair.writer, done ? 0u : uint32_t{EPOLLOUT}, kWriter + index,
          pair.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
    pair.registered = true;
  }

  void Drain(size_t index) {
    Pair& pair = pairs_[index];
    for (;;) {
      const ssize_t n = pair.server != nullptr
                            ? SSL_read(pair.server, buffer_.data(), static_cast<int>(buffer_.size()))
                            : ::recv(pair.reader, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return;
      count_.Add(static_cast<size_t>(n));
    }
  }

  void Loop() {
    PinCurrentThread(RECEIVING);
    epoll_event events[64];
    std::vector<size_t> handedOver;
    for (;;) {
      const int ready = ::epoll_wait(epoll_, events, 64, -1);
      for (int e = 0; e < ready; ++e) {
        const uint64_t tag = events[e].data.u64;
        if (tag == kWake) {
          uint64_t value = 0;
          [[maybe_unused]] const ssize_t n = ::read(wake_, &value, sizeof value);
          {
            std::lock_guard<std::mutex> guard(handoverMutex_);
            if (stop_) return;
            handedOver.swap(handedOver_);
          }
          for (const size_t index : handedOver) Continue(index);
          handedOver.clear();
        } else if (tag >= kWriter) {
          Continue(tag - kWriter);
        } else {
          Drain(tag - kReader);
        }
      }
    }
  }

  std::vector<Pair> pairs_;
  int epoll_ = -1;
  int wake_ = -1;
  bool ok_ = false;
  std::mutex handoverMutex_;        // guards handedOver_ and stop_
  std::vector<size_t> handedOver_;  // pairs the sender handed to the loop
  bool stop_ = false;
  std::thread loop_;
  ByteCount count_;
  std::vector<char> buffer_ = std::vector<char>(kPayload);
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

void BM_ReferencePair(benchmark::State& state) {
  PinCurrentThread(SENDING);
  ReferenceLink link(static_cast<int>(state.range(0)), state.range(1) != 0);
  MeasureLink(state, link);
}
BENCHMARK(BM_ReferencePair)->Apply(LoopbackCases);

double Min(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double Max(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// Arguments: connections, TLS (0 or 1). Both sides run in every iteration,
// the first of them taking turns.
void BM_LoopbackVerdict(benchmark::State& state) {
  PinCurrentThread(SENDING);
  const bool tls = state.range(1) != 0;
  FrameworkLink framework(static_cast<int>(state.range(0)), tls);
  ReferenceLink reference(static_cast<int>(state.range(0)), tls);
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
