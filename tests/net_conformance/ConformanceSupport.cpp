/*
 * Gives the conformance tests both ends of a connection: a recorder that logs the framework's
 * callbacks, and plain blocking sockets that act as the remote peer. Callbacks update counts, the
 * input text and the call list under one mutex and then signal a condition variable, on which the
 * test thread waits with a time-out. The socket helpers don't touch the recorder; they report
 * failure through their return values, so a test can assert on them. Descriptors they return
 * belong to the caller, who must close them.
 */
#include "net_conformance/ConformanceSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Thread.h"
#include "utilities/CByteStorage.h"

namespace conformance {

std::string ThreadName() { return plat::thread::CurrentName(); }

// Needs mutex_ held by the caller, since it appends to calls_ without locking.
void Recorder::Note(const std::string& what) { calls_.push_back(what + "@" + ThreadName()); }

std::shared_ptr<IConnectionHandler> Recorder::Accept(const std::shared_ptr<IConnection>& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++accepts_;
  Note("Accept");
  changed_.notify_all();
  // A refusal is still counted and noted, but the connection is not stored, so the recorder
  // doesn't keep it alive.
  if (refuse) return nullptr;
  connection_ = connection;
  // The recorder must already be owned by a shared_ptr here, or shared_from_this throws.
  return shared_from_this();
}

std::shared_ptr<IConnectionHandler> Recorder::ConnectComplete(
    const std::shared_ptr<IConnection>& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++connectCompletes_;
  Note("ConnectComplete");
  changed_.notify_all();
  if (refuse) return nullptr;
  connection_ = connection;
  return shared_from_this();
}

void Recorder::Activate(const std::shared_ptr<IConnectionHandler>& handler,
                        const std::shared_ptr<IConnection>& connection) {
  {
    // The lock ends before Open, because the handler is usually this same recorder and its Open
    // takes the same non-recursive mutex. onActivate also runs unlocked, so it may call the
    // accessors.
    std::lock_guard<std::mutex> guard(mutex_);
    ++activates_;
    Note("Activate");
  }
  handler->Open(connection);
  if (onActivate) {
    onActivate(connection);
  } else {
    connection->ResumeReceive();
  }
  changed_.notify_all();
}

void Recorder::ConnectFailed() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++connectFailed_;
  Note("ConnectFailed");
  changed_.notify_all();
}

void Recorder::Open(const std::shared_ptr<IConnection>& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  connection_ = connection;
}

void Recorder::ConnectionClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++closes_;
  Note("ConnectionClosed");
  changed_.notify_all();
}

void Recorder::HandleInput(const char* data, unsigned length) {
  {
    // The bytes are recorded before onInput runs, so they remain in input_ even when the callback
    // throws. Running it outside the lock lets it use the accessors.
    std::lock_guard<std::mutex> guard(mutex_);
    input_.append(data, length);
    Note("HandleInput");
  }
  if (onInput) onInput(data, length);
  changed_.notify_all();
}

// The accessors lock and return copies, so a test can inspect a result while the loop thread goes
// on recording. Calling one with mutex_ held would deadlock.
int Recorder::accepts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return accepts_;
}
int Recorder::activates() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return activates_;
}
int Recorder::connectFailed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return connectFailed_;
}
int Recorder::connectCompletes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return connectCompletes_;
}
int Recorder::closes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return closes_;
}
std::string Recorder::input() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return input_;
}
std::shared_ptr<IConnection> Recorder::connection() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return connection_;
}
std::vector<std::string> Recorder::calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

void Recorder::DropConnection() {
  // If this was the last reference, the connection is destroyed while mutex_ is still held.
  std::lock_guard<std::mutex> guard(mutex_);
  connection_.reset();
}

bool Recorder::WaitUntil(const std::function<bool(const Recorder&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // The predicate calls accessors that lock mutex_ themselves, so the lock is released around it
    // and taken again before wait_for continues.
    lock.unlock();
    const bool ok = pred(*this);
    lock.lock();
    return ok;
  });
}

bool Recorder::WaitForInput(size_t size, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Reads input_ directly because the lock is held here. More bytes than asked for also satisfy
  // the wait, and so do bytes that arrived before the call.
  return changed_.wait_for(lock, timeout, [&] { return input_.size() >= size; });
}

int ListenLoopback(unsigned short& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is zero, so bind lets the kernel pick a free one and getsockname reads it
  // back. The checks stop at the first failure, and port is then left unchanged.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

int ListenLoopback6(unsigned short& port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin6_port);
  return fd;
}

int ConnectLoopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectLoopback6(unsigned short port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int AcceptOne(int listener, std::chrono::milliseconds timeout) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, so done marks where the next call starts. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RecvUpTo(int fd, size_t size, std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (data.size() < size) {
    // The remaining time is recomputed each round, so a peer that trickles bytes can't stretch the
    // total wait. Checking left first also keeps a negative value from poll, which would take it
    // as no time limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // call. For 100000 bytes, the first read asks for 65536 and, if that is filled, the second for
    // 34464.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - data.size()), 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

bool WaitPeerClosed(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    // Data still in flight is read and thrown away, because the end of the stream shows only after
    // it.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    // A reset counts as closed too: a peer that closes with unread data sends one instead of an
    // orderly end.
    if (n < 0) return errno == ECONNRESET;
  }
}

// The same size and seed give the same bytes, so a test can rebuild what it expects to receive.
std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  unsigned value = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    value = value * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat quickly: the lowest
    // byte has a period of at most 256. With seed 0, value starts at 12345, becomes 3554416254 in
    // the first round and yields the byte 0xDC.
    data[i] = static_cast<char>(value >> 16);
  }
  return data;
}

std::shared_ptr<CByteStorage> Payload(const std::string& bytes) {
  return std::make_shared<CByteStorage>(bytes.data(), bytes.size());
}

}  // namespace conformance
