// A round trip through a localhost pipe: a local TCP client, the localhost
// proxy, a MUX channel of the client transport over plain TCP to a
// transport server that echoes the channel's segments, and back; against
// the same round trip over one direct loopback TCP connection to an echo
// thread, and against a floor: the pipe's legs relayed by plain blocking
// threads. Direct to floor is what the extra legs cost by themselves;
// floor to pipe is what the proxy and the MUX cost per exchange (the echo
// and the MUX run on other threads, so times are wall-clock).
// The server echoes as lean as the direct echo does: what one receive
// brings goes back in one send, segments unchanged, so that its own costs
// (the test server keeps every segment it sees) stay out of the figure.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSockets.h"
#include "support/FakeMuxServer.h"  // its wire helpers
#include "transport/ClientTransportImpl.h"
#include "transport/LocalhostPipe.h"
#include "transport/LocalhostPipeDefinition.h"

namespace {

using namespace bench::loopback;
namespace nt = norv::transport;
using nt::client::impl::ClientTransportImpl;

// One exchange: size bytes out, the same size back.
void RoundTrips(benchmark::State& state, int fd) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<char> out(size, 'x');
  std::vector<char> in(size);
  for (auto _ : state) {
    if (!SendAll(fd, out.data(), size) || !ReadAll(fd, in.data(), size)) {
      state.SkipWithError("connection ended");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The transport server's side of one connection: answers the commands on
// channel 0 (a channel for a mux_request, "ok" to anything else) and
// echoes every other segment.
class MuxEcho {
 public:
  explicit MuxEcho(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~MuxEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void Run() {
    std::vector<char> buffer(256 * 1024);
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data() + have, buffer.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t echoFrom = 0;  // start of the data segments not yet sent back
      std::size_t at = 0;
      while (have - at >= 4) {
        const auto* header = reinterpret_cast<const unsigned char*>(buffer.data() + at);
        const std::size_t length = static_cast<std::size_t>(header[2] << 8 | header[3]);
        if (have - at < 4 + length) break;
        if (header[0] == 0 && header[1] == 0) {
          if (!SendAll(fd_, buffer.data() + echoFrom, at - echoFrom)) return;
          if (!Answer(std::string(buffer.data() + at + 4, length))) return;
          echoFrom = at + 4 + length;
        }
        at += 4 + length;
      }
      if (!SendAll(fd_, buffer.data() + echoFrom, at - echoFrom)) return;
      std::memmove(buffer.data(), buffer.data() + at, have - at);
      have -= at;
    }
  }

  bool Answer(const std::string& command) {
    using testsupport::FakeMuxServer;
    const std::string id = FakeMuxServer::Attribute(command, "id");
    const std::string reply =
        FakeMuxServer::Attribute(command, "cmd") == "mux_request"
            ? FakeMuxServer::Reply(id, "ok", std::uint16_t{1}, "127.0.0.1:1",
                                   "192.0.2.1:" + FakeMuxServer::Attribute(
                                                      command.substr(command.find("<mux_request")), "port"))
            : FakeMuxServer::Reply(id, "ok");
    const std::string frame = FakeMuxServer::Frame(0, reply);
    return SendAll(fd_, frame.data(), frame.size());
  }

  int fd_;
  std::thread thread_;
};

// A client transport, its localhost proxy and one open pipe, made once;
// the transport's server connection is accepted here.
struct PipeSetup {
  PipeSetup() {
    std::uint16_t serverPort = 0;
    const int listener = Listen(serverPort);
    std::thread adopter([&] {
      server = std::make_unique<MuxEcho>(Accept(listener));
    });
    transport = std::make_shared<ClientTransportImpl>();
    nt::LocalhostPipeDefinition definition;
    definition.serverConfig = nt::TransportServerConfig("127.0.0.1", serverPort);
    definition.serverConfig.allowedKinds = 1;  // plain TCP
    definition.host = "192.0.2.7";
    definition.port = 5060;
    const auto id = transport->DefineLocalhostPipe(definition);
    char address[128];
    if (!transport->GetLocalhostProxyAddress(address)) throw std::runtime_error("no proxy address");
    fd = Connect(static_cast<std::uint16_t>(std::atoi(address + 64)));
    SendAll(fd, reinterpret_cast<const char*>(id.data()), id.size());
    // The first exchange waits for the channel to open.
    char byte = 0;
    const bool open = SendAll(fd, &byte, 1) && ReadAll(fd, &byte, 1);
    adopter.join();
    ::close(listener);
    if (!open) throw std::runtime_error("pipe did not open");
  }
  ~PipeSetup() {
    ::close(fd);
    transport->Close();
  }
  std::unique_ptr<MuxEcho> server;
  std::shared_ptr<ClientTransportImpl> transport;
  int fd = -1;
};

// An echo thread on a loopback listener: what one receive brings goes back
// in one send.
class EchoServer {
 public:
  EchoServer() : listener_(Listen(port_)), thread_([this] { Run(); }) {}
  ~EchoServer() {
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void Run() {
    const int peer = Accept(listener_);
    std::vector<char> chunk(65536);
    for (;;) {
      const ssize_t n = ::recv(peer, chunk.data(), chunk.size(), 0);
      if (n <= 0 || !SendAll(peer, chunk.data(), static_cast<std::size_t>(n))) break;
    }
    ::close(peer);
  }

  std::uint16_t port_ = 0;
  int listener_;
  std::thread thread_;
};

// One direct loopback connection to an echo thread.
struct DirectSetup {
  DirectSetup() : fd(Connect(echo.port())) {}
  ~DirectSetup() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  EchoServer echo;
  int fd;
};

// The floor under the pipe: the same legs (client -> relay -> echo ->
// relay -> client) with nothing but blocking threads in the relay, one per
// direction, each moving at most readSize bytes per receive and sending
// them whole before the next receive, as the pipe does. What the pipe costs
// beyond it is the proxy's and the MUX's own work.
struct FloorSetup {
  explicit FloorSetup(std::size_t readSize) {
    std::uint16_t relayPort = 0;
    const int listener = Listen(relayPort);
    fd = Connect(relayPort);
    local_ = Accept(listener);
    ::close(listener);
    remote_ = Connect(echo_.port());
    up_ = std::thread([this, readSize] { Relay(local_, remote_, readSize); });
    down_ = std::thread([this, readSize] { Relay(remote_, local_, readSize); });
  }
  ~FloorSetup() {
    ::shutdown(fd, SHUT_RDWR);
    up_.join();
    down_.join();
    ::close(fd);
    ::close(local_);
    ::close(remote_);
  }

  int fd = -1;

 private:
  // Either direction's end ends both, as the pipe has no half-close.
  void Relay(int from, int to, std::size_t readSize) {
    std::vector<char> chunk(readSize);
    for (;;) {
      const ssize_t n = ::recv(from, chunk.data(), chunk.size(), 0);
      if (n <= 0 || !SendAll(to, chunk.data(), static_cast<std::size_t>(n))) break;
    }
    ::shutdown(local_, SHUT_RDWR);
    ::shutdown(remote_, SHUT_RDWR);
  }

  EchoServer echo_;
  int local_ = -1;
  int remote_ = -1;
  std::thread up_;
  std::thread down_;
};

PipeSetup& ThePipe() {
  static PipeSetup setup;
  return setup;
}

DirectSetup& TheDirect() {
  static DirectSetup setup;
  return setup;
}

// The relay reads as much as the pipe may (4096 bytes) ...
FloorSetup& TheFloor() {
  static FloorSetup setup(nt::client::impl::LocalhostPipe::kBufferSize);
  return setup;
}

// ... or as much as the echo does: the difference is what the 4096-byte
// steps cost the legs themselves.
FloorSetup& TheWideFloor() {
  static FloorSetup setup(65536);
  return setup;
}

void BM_LocalhostPipeRoundTrip(benchmark::State& state) { RoundTrips(state, ThePipe().fd); }

void BM_DirectLoopbackRoundTrip(benchmark::State& state) { RoundTrips(state, TheDirect().fd); }

BENCHMARK(BM_LocalhostPipeRoundTrip)->UseRealTime()->Arg(64)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_DirectLoopbackRoundTrip)->UseRealTime()->Arg(64)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);

void BM_FloorRoundTrip(benchmark::State& state) { RoundTrips(state, TheFloor().fd); }
BENCHMARK(BM_FloorRoundTrip)->UseRealTime()->Arg(64)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);

double Min(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double Max(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// Every iteration makes one exchange on each of the pipe, the direct
// connection and the two floors, the first of them taking turns, so that a
// busy machine slows all alike. Counters: each one's microseconds per
// exchange, and the ratios pipe/direct (the verdict, target 3x),
// floor/direct (what the legs themselves cost) and pipe/floor (what the
// proxy and the MUX add), summarised over the repetitions by median, min
// and max:
//   taskset -c 6,7 bench_transport_localhost_pipe --benchmark_filter=Verdict
void BM_LocalhostPipeVerdict(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  struct Leg {
    int fd;
    double seconds;
  };
  enum { kPipe, kDirect, kFloor, kWideFloor, kLegs };
  Leg legs[kLegs] = {{ThePipe().fd, 0}, {TheDirect().fd, 0}, {TheFloor().fd, 0}, {TheWideFloor().fd, 0}};
  std::vector<char> out(size, 'x');
  std::vector<char> in(size);
  const auto exchange = [&](Leg& leg) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = SendAll(leg.fd, out.data(), size) && ReadAll(leg.fd, in.data(), size);
    leg.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok;
  };
  int first = 0;
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; i < kLegs && ok; ++i) ok = exchange(legs[(first + i) % kLegs]);
    if (!ok) {
      state.SkipWithError("connection ended");
      break;
    }
    first = (first + 1) % kLegs;
  }
  const double exchanges = static_cast<double>(state.iterations());
  const auto us = [&](int leg) { return legs[leg].seconds * 1e6 / exchanges; };
  const auto over = [&](int a, int b) { return legs[a].seconds / legs[b].seconds; };
  state.counters["pipe_us"] = us(kPipe);
  state.counters["direct_us"] = us(kDirect);
  state.counters["floor_us"] = us(kFloor);
  state.counters["wide_floor_us"] = us(kWideFloor);
  state.counters["ratio"] = over(kPipe, kDirect);
  state.counters["floor_direct"] = over(kFloor, kDirect);
  state.counters["pipe_floor"] = over(kPipe, kFloor);
}
BENCHMARK(BM_LocalhostPipeVerdict)
    ->ArgName("bytes")
    ->Arg(64)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(65536)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->ReportAggregatesOnly(true);

}  // namespace
