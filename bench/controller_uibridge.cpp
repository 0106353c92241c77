// The web UI bridge: request/reply round trips per second over one loopback
// connection to ProxyController (KEEP_ALIVE -> PONG), the cost of cutting and
// parsing one request, and a bare loopback echo of the same bytes as the
// floor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "controller/ActionRequest.h"
#include "controller/ProxyController.h"
#include "controller/UiMessageFramer.h"
#include "net/IOThread.h"

namespace {

// The NUL is added on its own because building a string from a literal stops at the first NUL. It
// ends the request, and in the bare echo it comes back as the byte that ends RoundTrip's wait.
const std::string kRequest = std::string("<norv><req><type>KEEP_ALIVE</type><id>PING</id></req></norv>") + '\0';

// Returns a connected blocking socket, or -1 if the connection fails. BM_ControllerRoundTrip
// passes -1 on unchecked: the first send on it fails, and the benchmark reports the error.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// A port that was free a moment ago (bound to port 0, then released).
int FreePort() {
  // Binding with port 0 left in the zeroed address makes the kernel choose a port, which
  // getsockname then writes back into the same address.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Sends the request and reads up to the NUL of the reply.
bool RoundTrip(int fd) {
  // A short send counts as a failure, and MSG_NOSIGNAL turns a closed peer into an error return
  // instead of a SIGPIPE.
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  char chunk[512];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    // Testing only the last byte read is enough because one request is outstanding at a time, so
    // nothing follows the reply's NUL. A reply split over several reads keeps the loop going.
    if (chunk[n - 1] == '\0') return true;
  }
}

// A new framer is built in each pass, so its construction is part of the measured time, while no
// socket is.
void BM_ParseOneRequest(benchmark::State& state) {
  for (auto _ : state) {
    UiMessageFramer framer;
    framer.Append(kRequest.data(), kRequest.size());
    UiMessageFramer::Event event = framer.Next();
    ActionRequest request(event.text);
    benchmark::DoNotOptimize(request.m_id);
  }
}
BENCHMARK(BM_ParseOneRequest);

void BM_ControllerRoundTrip(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  auto io = StartIOThread(IOThread::REACTOR);
  ProxyController::Options options;
  options.firstUiPort = static_cast<unsigned short>(FreePort());
  options.policyPort = static_cast<unsigned short>(FreePort());
  options.webUiDomains = {"meet.example.com"};
  auto controller = std::make_shared<ProxyController>("bench", options);
  controller->Init();
  // The port is asked of the controller, not taken from the options, and only after Init.
  const int fd = Connect(controller->GetUiPort());
  for (auto _ : state) {
    if (!RoundTrip(fd)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  // The reference is dropped while the I/O thread still runs; the thread is stopped afterwards.
  controller.reset();
  io->Stop();
}
BENCHMARK(BM_ControllerRoundTrip)->UseRealTime();

void BM_BareLoopbackEcho(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket is already listening, so Connect can succeed before this thread reaches accept.
  std::thread echo([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    char chunk[512];
    ssize_t n;
    while ((n = ::recv(peer, chunk, sizeof chunk, 0)) > 0) ::send(peer, chunk, static_cast<size_t>(n), MSG_NOSIGNAL);
    ::close(peer);
  });
  const int fd = Connect(ntohs(address.sin_port));
  for (auto _ : state) {
    if (!RoundTrip(fd)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  // Closing the client socket first makes the thread's recv return 0 and ends its loop; joining
  // before that would wait forever.
  echo.join();
  ::close(listener);
}
BENCHMARK(BM_BareLoopbackEcho)->UseRealTime();

}  // namespace
