/*
 * Plays the proxy side of a connection from a list of scripts, on a background thread and a
 * loopback port the kernel picks. Run accepts one connection per script and closes it when the
 * script returns. Requests the scripts read are stored under a mutex, where the test thread can
 * fetch a copy. The polls also watch a stop pipe, through which the destructor ends the thread
 * early.
 */
#include "transport/ScriptedProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace transporttest {

namespace {
constexpr int kLimitMs = 10000;
}

ScriptedProxy::ScriptedProxy(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because Run uses the listener and the stop pipe at once.
  thread_ = std::thread([this] { Run(); });
}

ScriptedProxy::~ScriptedProxy() {
  const char stop = 's';
  (void)!::write(stop_[1], &stop, 1);
  // The thread still polls these descriptors, so they may be closed only after it has ended.
  thread_.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::vector<std::string> ScriptedProxy::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool ScriptedProxy::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  // The stop byte is never read, so once it is written every later wait fails at once too. Any
  // event on fd counts, hang-up included, which leaves it to the caller's recv to notice a close.
  return ::poll(fds, 2, kLimitMs) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

void ScriptedProxy::Run() {
  for (const Script& script : scripts_) {
    if (!WaitReadable(listener_)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++connections_;
    Conn conn(*this, fd);
    script(conn);
    ::close(fd);
  }
  // Nothing more is scripted: further connections wait unanswered.
  pollfd stop = {stop_[0], POLLIN, 0};
  ::poll(&stop, 1, kLimitMs);
}

std::string ScriptedProxy::Conn::ReadRequest() {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!proxy_.WaitReadable(fd_)) return "";
    char chunk[1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return "";
    request.append(chunk, static_cast<std::size_t>(n));
  }
  std::lock_guard<std::mutex> lock(proxy_.mutex_);
  // Stored before the script can answer, so a client that has its answer finds its request already
  // listed.
  proxy_.requests_.push_back(request);
  return request;
}

void ScriptedProxy::Conn::Send(const std::string& bytes) {
  (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void ScriptedProxy::Conn::Hold() {
  while (proxy_.WaitReadable(fd_)) {
    char chunk[256];
    if (::recv(fd_, chunk, sizeof(chunk), 0) <= 0) return;
  }
}

std::string BasicChallenge(bool closeAfter) {
  return std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") +
         "Proxy-Authenticate: Basic realm=\"test\"\r\n" + (closeAfter ? "Proxy-Connection: close\r\n" : "") +
         "Content-Length: 0\r\n\r\n";
}

}  // namespace transporttest
