// Loopback throughput of the connection framework (the reactor strategy, or
// the proactor in bench_net_loopback_proactor, built from this file): one
// and sixteen connections, each sending 64 KiB payloads into a listener
// that only counts them, against a plain blocking TCP socket pair.
// The same over TLS: the framework's TLS listener and connector against a
// blocking OpenSSL pair (SSL_write/SSL_read) over loopback, with a
// certification authority made at start.
// Reports MB/s (bytes_per_second) and the process CPU time per MB.

#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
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

void RunFrameworkLoopback(benchmark::State& state, bool tls) {
  Framework& framework = TheFramework();
  const int count = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<Sender>> senders;
  std::vector<std::shared_ptr<IConnection>> connections;
  for (int i = 0; i < count; ++i) {
    auto sender = std::make_shared<Sender>();
    if (tls) {
      transport::Transport::Instance()->GetTLSConnector()->Connect(
          sender, "localhost:" + std::to_string(framework.tlsPort), "");
    } else {
      transport::Transport::Instance()->GetTCPConnector()->Connect(
          sender, ACE_INET_Addr(framework.port, "127.0.0.1"), ACE_INET_Addr());
    }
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

void BM_FrameworkLoopback(benchmark::State& state) { RunFrameworkLoopback(state, false); }
BENCHMARK(BM_FrameworkLoopback)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FrameworkLoopbackTls(benchmark::State& state) { RunFrameworkLoopback(state, true); }
BENCHMARK(BM_FrameworkLoopbackTls)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// The reference: one blocking TCP socket pair, a reader thread draining it.
void BM_PlainSocketPair(benchmark::State& state) {
  const auto [writer, reader] = SocketPair();
  if (writer < 0) {
    state.SkipWithError("connect failed");
    return;
  }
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

// The TLS reference: the same pair with a bare OpenSSL session on each end,
// the server side on the draining thread, the client verifying the server.
void BM_OpenSslSocketPair(benchmark::State& state) {
  TlsMaterial& material = TheTlsMaterial();
  const auto [writer, reader] = SocketPair();
  if (writer < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::thread drain([reader, &material] {
    SSL* server = SSL_new(material.server);
    SSL_set_fd(server, reader);
    if (SSL_accept(server) == 1) {
      std::vector<char> buffer(kPayload);
      while (SSL_read(server, buffer.data(), static_cast<int>(buffer.size())) > 0) {
      }
    }
    SSL_free(server);
  });
  SSL* client = SSL_new(net::TlsContext::Instance().native_handle());
  SSL_set_fd(client, writer);
  SSL_set_tlsext_host_name(client, "localhost");
  SSL_set1_host(client, "localhost");
  if (SSL_connect(client) != 1) {
    state.SkipWithError("TLS handshake failed");
  } else {
    const std::string payload(kPayload, 'x');
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
      for (size_t sent = 0; sent < kPerIteration; sent += kPayload) {
        if (SSL_write(client, payload.data(), static_cast<int>(kPayload)) <= 0) {
          state.SkipWithError("SSL_write failed");
          break;
        }
      }
    }
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double megabytes = static_cast<double>(state.iterations()) * kPerIteration / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(megabytes * 1e6));
    state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / megabytes;
    SSL_shutdown(client);
  }
  ::shutdown(writer, SHUT_WR);
  drain.join();
  SSL_free(client);
  ::close(writer);
  ::close(reader);
}
BENCHMARK(BM_OpenSslSocketPair)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
