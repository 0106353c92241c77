// The hub connection's send path: 64 KiB writes through ProxyConnection::Send
// to a loopback sink that reads and discards, directly over TCP and through
// the BOSH tunnel (the project's server in this process), against blocking
// writes on a bare loopback socket, in the same run. Up to eight writes are
// in flight, as the reflector queues an update's pieces.

#include <benchmark/benchmark.h>

#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/EventCounter.h"
#include "vnc_server/SessionDoubles.h"
#include "bosh/framework/BOSHConnector.h"
#include "bosh/framework/BOSHListener.h"
#include "net/HttpClientSettings.h"
#include "net/IConnection.h"
#include "net/IConnectionAcceptor.h"
#include "net/IConnectionHandler.h"
#include "net/IListener.h"
#include "net/IOThread.h"
#include "net/TimerFactory.h"
#include "net/Transport.h"
#include "utilities/CByteStorage.h"
#include "vnc_server/IProxyManager.h"
#include "vnc_server/ProxyConnection.h"

namespace {

constexpr std::size_t kWrite = 64 * 1024;
// At most this many writes are unfinished at once, so up to 8 x 64 KiB = 512 KiB of payload is
// queued.
constexpr int kInFlight = 8;

// Accepts one TCP connection and discards what it reads.
class SocketSink {
 public:
  // Binds to port 0, so the kernel picks a free port, which getsockname then reads back. The
  // socket already listens when the constructor returns, so a client may connect before the thread
  // reaches accept.
  SocketSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Serves a single peer. The loop ends when read returns 0, the peer having closed, or fails; a
    // failed accept skips it altogether.
    thread_ = std::thread([this] {
      const int peer = ::accept(fd_, nullptr, nullptr);
      std::vector<char> buffer(1 << 16);
      while (peer >= 0 && ::read(peer, buffer.data(), buffer.size()) > 0) {
      }
      if (peer >= 0) ::close(peer);
    });
  }
  // The shutdown wakes an accept that no client ever met. Once a peer is connected, the join
  // instead waits for that peer to close its end, so the client side must be closed before the
  // sink goes out of scope.
  ~SocketSink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// The far end of a tunnel: discards.
class TunnelSink : public sessiontest::SelfAcceptor {
 public:
  void Open(const std::shared_ptr<IConnection>& connection) override { connection_ = connection; }
  void ConnectionClosed() override {}
  void HandleInput(const char*, unsigned) override {}

 private:
  // Held so that the tunnel's connection keeps an owner for as long as the sink lives.
  std::shared_ptr<IConnection> connection_;
};

class Owner : public IProxyManager {
 public:
  void OnConnectionClosed(const std::shared_ptr<ProxyConnection>&) override {}
  void OnConnectionData(const std::shared_ptr<CByteStorage>&, const std::shared_ptr<ProxyConnection>&) override {}
  void OnSlotData(const std::shared_ptr<CByteStorage>&, const std::shared_ptr<ProxyConnection>&) override {}
  // A failed connect counts as well, so the wait in RunSends ends on either outcome.
  void OnHubConnectFailed(const std::shared_ptr<ProxyConnection>&) override { opened.Add(); }
  void OnConnectionOpened(const std::shared_ptr<ProxyConnection>&) override { opened.Add(); }
  // Runs the completion at once, on the calling thread, as there is no reflector here to delay it.
  void OnUpdateSent(std::function<void()> completion) override {
    if (completion) completion();
  }
  std::shared_ptr<IReflector> GetReflector() override { return nullptr; }
  void OnUpdateComplete(int) override {}
  void OnUpdateRequest() override {}
  void HandleTimeout(const ACE_Time_Value&) override {}

  bench::EventCounter opened;
};

// What both ProxyConnection benchmarks need running. The I/O thread belongs to each instance and
// stops with it, while the service threads are started once per process, because the benchmark
// functions can be entered several times.
struct Framework {
  Framework() {
    io = StartIOThread(IOThread::REACTOR);
    transport::InstallBoshConnectors();
    transport::InstallBoshListeners();
    static std::once_flag started;
    std::call_once(started, [] { transport::Transport::Instance()->StartServiceThreads(false); });
  }
  ~Framework() { io->Stop(); }
  std::shared_ptr<IOThread> io;
};

// The order matters: slot 0 takes the BOSH address and slot 1 the hub's, the reverse of the
// parameters.
HubConnectionData Data(const std::string& hub, const std::string& bosh) {
  HubConnectionData d;
  d.data[0] = bosh;
  d.data[1] = hub;
  return d;
}

// Writes through the connection until the state ends; false when it never
// opened.
bool RunSends(benchmark::State& state, bool viaBosh, const std::string& hub, const std::string& bosh) {
  auto owner = std::make_shared<Owner>();
  HubNetwork network;
  network.connector = [](bool) { return transport::Transport::Instance()->GetTCPConnector(); };
  network.timers = [] { return transport::Transport::Instance()->GetTimerFactory(); };
  network.prepareBosh = [] {};
  // This setting outlives the call, so it is set just before Connect and cleared only once the
  // connection has opened or failed. Clearing it keeps a BOSH run from steering a later direct
  // one.
  http_client::FORCE_BOSH() = viaBosh;
  auto connection = std::make_shared<ProxyConnection>(owner, ProxyConnection::kHubId, network);
  connection->Connect(false, Data(hub, bosh));
  owner->opened.WaitFor(1);
  http_client::FORCE_BOSH() = false;
  const std::string payload(kWrite, 'x');
  bench::EventCounter written;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    // Keeps the window full without exceeding it. With sent = 8 it waits for the first completion,
    // with sent = 9 for the second, so seven writes at most are pending before the next Send makes
    // it eight.
    if (sent >= kInFlight) written.WaitFor(sent - kInFlight + 1);
    connection->Send(payload.data(), payload.size(), [&written] { written.Add(); });
    ++sent;
  }
  // The completions refer to the local counter, so all of them must have run before this function
  // returns.
  written.WaitFor(sent);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
  connection->MarkClosed();
  connection->Close(true);
  return true;
}

void BM_BareSocket(benchmark::State& state) {
  SocketSink sink;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(sink.port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::string payload(kWrite, 'x');
  for (auto _ : state) {
    std::size_t at = 0;
    // A write may take only part of the payload; the loop goes on from the first byte not yet
    // taken, so an iteration stands for a full 64 KiB.
    while (at < payload.size()) {
      const ssize_t n = ::write(fd, payload.data() + at, payload.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
  ::close(fd);
}
// Wall time is the measure, since the sink's thread does part of the work and the writer may sleep
// while it does.
BENCHMARK(BM_BareSocket)->UseRealTime();

void BM_ProxyConnectionDirect(benchmark::State& state) {
  Framework framework;
  // Declared after the framework and so destroyed before it: the I/O thread still runs while the
  // sink waits for its peer to close.
  SocketSink sink;
  RunSends(state, false, "127.0.0.1:" + std::to_string(sink.port()), ":");
}
BENCHMARK(BM_ProxyConnectionDirect)->UseRealTime();

void BM_ProxyConnectionOverBosh(benchmark::State& state) {
  Framework framework;
  auto sink = std::make_shared<TunnelSink>();
  std::shared_ptr<IListener> listener = transport::Transport::Instance()->CreateListener(2);
  // Port 0 again lets the system choose, and GetPort supplies the result below. The listener gets
  // a plain pointer, so the sink is declared first and outlives it.
  if (!listener || !listener->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), sink.get())) {
    state.SkipWithError("no BOSH listener");
    return;
  }
  RunSends(state, true, "127.0.0.1:5900", "127.0.0.1:" + std::to_string(listener->GetPort()));
  listener->Close();
}
BENCHMARK(BM_ProxyConnectionOverBosh)->UseRealTime();

}  // namespace
