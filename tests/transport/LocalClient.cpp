/*
 * Implements the blocking client with plain sockets: the constructor connects, and Read and
 * WaitClosed poll through WaitReadable before each recv, so a silent peer ends them by deadline.
 * An fd_ of -1 marks a closed client.
 */
#include "transport/LocalClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "support/HangLimit.h"

namespace transporttest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = testsupport::kHangLimit;

// The deadline is absolute, so a retry after EINTR waits just the time left. An end or error of
// the connection also makes poll return above 0; the caller's recv then tells which.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

LocalClient::LocalClient(std::uint16_t port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the TCP window scale is settled in the handshake.
  if (fd_ >= 0 && receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

LocalClient::~LocalClient() { Close(); }

void LocalClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string LocalClient::Read(std::size_t n) {
  std::string out;
  auto deadline = Clock::now() + kLimit;
  while (out.size() < n && WaitReadable(fd_, deadline)) {
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
    // Progress renews the deadline, so a long transfer may take more than kLimit in all;
    // WaitClosed has one fixed deadline.
    deadline = Clock::now() + kLimit;
  }
  return out;
}

bool LocalClient::WaitClosed() {
  const auto deadline = Clock::now() + kLimit;
  while (WaitReadable(fd_, deadline)) {
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
  return false;
}

void LocalClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LocalClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close send a reset and discard unsent bytes.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

}  // namespace transporttest
