#pragma once
// For the targets that read from a real loopback socket: a listening socket
// made once per process, and runs of an io_context on the fuzzing thread
// bounded by a limit that only a hung run reaches.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "tests/fuzz/FuzzSupport.h"

namespace fuzzsupport {

constexpr auto kSocketLimit = std::chrono::seconds(30);

// Non-blocking, on 127.0.0.1; port is its port.
inline int LoopbackListener(std::uint16_t& port) {
  static int fd = -1;
  static std::uint16_t bound = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    Check(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 16) == 0);
    Check(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    bound = ntohs(address.sin_port);
  }
  port = bound;
  return fd;
}

// Runs io's handlers until ready answers true.
template <class Ready>
void RunUntil(boost::asio::io_context& io, Ready ready) {
  const auto end = std::chrono::steady_clock::now() + kSocketLimit;
  while (!ready()) {
    Check(std::chrono::steady_clock::now() < end);
    io.restart();
    if (io.poll() == 0) io.run_one_for(std::chrono::milliseconds(1));
  }
}

// The next connection to the listener, non-blocking.
inline int AcceptOne(boost::asio::io_context& io, int listener) {
  int peer = -1;
  RunUntil(io, [&] {
    peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return peer >= 0;
  });
  return peer;
}

// Sends all of bytes on fd, running io meanwhile; stops early once the
// other end takes nothing more.
inline void SendAll(boost::asio::io_context& io, int fd, const std::string& bytes) {
  std::size_t at = 0;
  RunUntil(io, [&] {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) at += static_cast<std::size_t>(n);
    return at == bytes.size() || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  });
}

}  // namespace fuzzsupport
