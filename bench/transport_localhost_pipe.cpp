// A round trip through a localhost pipe: a local TCP client, the localhost
// proxy, a MUX channel of the client transport over plain TCP to the fake
// transport server, which echoes the channel's segments, and back; against
// the same round trip over one direct loopback TCP connection to an echo
// thread. The difference is what the proxy and the MUX cost per exchange
// (the echo and the MUX run on other threads, so times are wall-clock).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeMuxServer.h"
#include "transport/ClientTransportImpl.h"
#include "transport/LocalhostPipeDefinition.h"

namespace {

namespace nt = norv::transport;
using nt::client::impl::ClientTransportImpl;

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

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

// A loopback listener on a free port.
int Listen(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("listen failed");
  port = ntohs(address.sin_port);
  return fd;
}

// A client transport, its localhost proxy and one open pipe, made once.
// The transport's server connection is accepted here, with TCP_NODELAY as
// on the direct connection, and handed to the fake server: otherwise its
// small echoed segments would wait for delayed acknowledgements.
struct PipeSetup {
  PipeSetup() {
    server.SetEcho(true);
    std::uint16_t serverPort = 0;
    const int listener = Listen(serverPort);
    std::thread adopter([&] {
      const int accepted = ::accept(listener, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      server.Adopt(accepted);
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
  testsupport::FakeMuxServer server;
  std::shared_ptr<ClientTransportImpl> transport;
  int fd = -1;
};

// An echo thread on one loopback connection.
struct DirectSetup {
  DirectSetup() {
    std::uint16_t port = 0;
    listener = Listen(port);
    echo = std::thread([this] {
      const int peer = ::accept(listener, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0 || !SendAll(peer, chunk, static_cast<std::size_t>(n))) break;
      }
      ::close(peer);
    });
    fd = Connect(port);
  }
  ~DirectSetup() {
    ::shutdown(fd, SHUT_RDWR);
    echo.join();
    ::close(fd);
    ::close(listener);
  }
  int listener = -1;
  int fd = -1;
  std::thread echo;
};

void BM_LocalhostPipeRoundTrip(benchmark::State& state) {
  static PipeSetup setup;
  RoundTrips(state, setup.fd);
}

void BM_DirectLoopbackRoundTrip(benchmark::State& state) {
  static DirectSetup setup;
  RoundTrips(state, setup.fd);
}

BENCHMARK(BM_LocalhostPipeRoundTrip)->UseRealTime()->Arg(64)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_DirectLoopbackRoundTrip)->UseRealTime()->Arg(64)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);

}  // namespace
