/*
 * Plays the server side of one TCP connection over loopback. The constructor already listens, so a
 * client can connect to port() before Accept() is called; Accept() must then succeed before
 * reading or writing has a connection to use. Accepting and reading first poll the socket with a
 * limit, which turns a silent client into a false or short result.
 */
#include "transport/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace transporttest {

namespace {
constexpr int kLimitMs = 10000;

// Hang-up and socket errors also count as readable, since poll reports them unasked; the accept or
// recv that follows finds out which it was.
bool WaitReadable(int fd, int limitMs) {
  pollfd p{fd, POLLIN, 0};
  int result;
  do {
    result = poll(&p, 1, limitMs);
  } while (result < 0 && errno == EINTR);
  return result > 0;
}
}  // namespace

LoopbackPeer::LoopbackPeer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 1) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
  Close();
  if (listener_ >= 0) close(listener_);
}

bool LoopbackPeer::Accept() {
  if (!WaitReadable(listener_, kLimitMs)) return false;
  connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_ >= 0;
}

std::string LoopbackPeer::Read(std::size_t n) {
  std::string bytes;
  while (bytes.size() < n) {
    if (!WaitReadable(connection_, kLimitMs)) break;
    char chunk[65536];
    // Capped at what is still missing, so bytes beyond n stay in the socket for the next Read.
    const std::size_t want = std::min(sizeof chunk, n - bytes.size());
    const ssize_t got = recv(connection_, chunk, want, 0);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

bool LoopbackPeer::HasData(int limitMs) { return WaitReadable(connection_, limitMs); }

void LoopbackPeer::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL a client that has gone gives an error and so the exception below, where
    // SIGPIPE would end the whole test process.
    const ssize_t sent = send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("peer write failed");
    }
    done += static_cast<std::size_t>(sent);
  }
}

void LoopbackPeer::Close() {
  if (connection_ >= 0) close(connection_);
  // Makes a second Close(), such as the destructor's, do nothing.
  connection_ = -1;
}

// Channel 5 with 60 payload bytes starts 00 05 00 3C. The length field has 16 bits, so payload may
// hold at most 65535 bytes.
std::string Segment(std::uint16_t channel, const std::string& payload) {
  std::string bytes;
  bytes.push_back(static_cast<char>(channel >> 8));
  bytes.push_back(static_cast<char>(channel & 0xFF));
  bytes.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  bytes.push_back(static_cast<char>(payload.size() & 0xFF));
  return bytes + payload;
}

}  // namespace transporttest
