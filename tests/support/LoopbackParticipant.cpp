/*
 * Carries bytes between a reflector slot and a TCP socket, with one thread for each direction.
 * Send copies the caller's bytes onto a queue that WriteLoop empties in order, while ReadLoop
 * hands received bytes straight to the slot. One mutex and one condition variable cover the queue,
 * the two end flags and the sent count. The threads use the slot without that lock, so Attach sets
 * it before starting them and Stop joins them before letting it go.
 */
#include "support/LoopbackParticipant.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "reflector/IReflectorSlot.h"

namespace testsupport {

bool ConnectedTcpPair(int* first, int* second) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The address still has port 0, so bind lets the kernel pick one; getsockname writes it back for
  // the connect below.
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  int client = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  // The kernel completes the connect from the listen backlog, so a single thread can connect first
  // and accept afterwards.
  int server = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  if (!ok || server < 0) {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
    return false;
  }
  // Without TCP_NODELAY small messages could be held back until earlier ones are acknowledged.
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  *first = client;
  *second = server;
  return true;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool ReadExactly(int fd, void* buffer, std::size_t length) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = ::recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

LoopbackParticipant::LoopbackParticipant(int fd, std::string token) : fd_(fd), token_(std::move(token)) {}

LoopbackParticipant::~LoopbackParticipant() {
  Stop();
  ::close(fd_);
}

void LoopbackParticipant::Attach(std::shared_ptr<IReflectorSlot> slot) {
  slot_ = std::move(slot);
  reader_ = std::thread([this] { ReadLoop(); });
  writer_ = std::thread([this] { WriteLoop(); });
}

// Can run again, as the destructor does after an explicit call: joined threads are no longer
// joinable and the slot is already reset.
void LoopbackParticipant::Stop() {
  {
    // Set under the mutex so that WriteLoop can't miss the change between testing its condition
    // and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  // Closed only after the joins, when no OnData call or completion can still be running.
  if (slot_) {
    slot_->Close();
    slot_.reset();
  }
}

bool LoopbackParticipant::WaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return closed_; });
}

void LoopbackParticipant::Send(const void* bytes, std::size_t length, Completion completion) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A message dropped here never runs its completion.
    if (stopping_ || closed_) return;
    queue_.push_back({std::vector<std::uint8_t>(p, p + length), std::move(completion)});
  }
  changed_.notify_all();
}

std::uint64_t LoopbackParticipant::BytesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesSent_;
}

void LoopbackParticipant::ReadLoop() {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    try {
      slot_->OnData(buffer.data(), static_cast<std::size_t>(n));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "LoopbackParticipant: OnData failed: %s\n", e.what());
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void LoopbackParticipant::WriteLoop() {
  for (;;) {
    Outgoing next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tests the queue, not stopping_: messages queued before Stop are still tried, and the first
      // failing send ends the thread.
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    std::size_t done = 0;
    while (done < next.bytes.size()) {
      // send may take only part: of 10 bytes with 6 taken, the next round sends 4 from offset 6.
      // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
      // the process.
      const ssize_t n = ::send(fd_, next.bytes.data() + done, next.bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before the completion, which therefore sees its own bytes in BytesSent; the lock
      // is released first, so it may also call Send.
      bytesSent_ += done;
    }
    if (!next.completion) continue;
    try {
      next.completion();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "LoopbackParticipant: completion failed: %s\n", e.what());
    }
  }
}

}  // namespace testsupport
