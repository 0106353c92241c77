/*
 * Accepts loopback connections on one thread and joins each to a fresh connection to the target
 * through a Pipe, which runs a reader and a writer thread per direction with a queue between them.
 * Bytes go from recv into the queue with a due time and from there to send; an empty chunk carries
 * the end of the stream the same way. Pipes are kept until the destructor, which stops the
 * acceptor first and then takes them down.
 */
#include "support/DelayRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <condition_variable>
#include <deque>
#include <string>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int ConnectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// One relayed connection: in each direction a reader stamps what it reads
// with the time it may go on, and a writer passes it on at that time.
struct DelayRelay::Pipe {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the sender closed its side
  };
  struct Direction {
    int from = -1;
    int to = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    std::thread reader;
    std::thread writer;
  };

  Pipe(int client, int server, std::chrono::milliseconds delay) : client_(client), server_(server), delay_(delay) {
    up_.from = client;
    up_.to = server;
    down_.from = server;
    down_.to = client;
    Start(up_);
    Start(down_);
  }
  // Shutting both sockets ends a blocked recv or send, and stopping_ ends the waits on the queues.
  // The descriptors are closed after the joins, so no thread still uses a number the system may
  // hand out again.
  ~Pipe() {
    stopping_ = true;
    ::shutdown(client_, SHUT_RDWR);
    ::shutdown(server_, SHUT_RDWR);
    for (Direction* d : {&up_, &down_}) {
      d->changed.notify_all();
      d->reader.join();
      d->writer.join();
    }
    ::close(client_);
    ::close(server_);
  }

  void Start(Direction& d) {
    d.reader = std::thread([this, &d] {
      char buffer[16384];
      for (;;) {
        const ssize_t n = ::recv(d.from, buffer, sizeof buffer, 0);
        std::lock_guard<std::mutex> lock(d.mutex);
        // The due time is fixed at reading, so waits do not add up: with a delay of 50 ms, chunks
        // read at 100 and 120 ms go on at 150 and 170. An error from recv is queued as an empty
        // chunk, like an orderly close.
        d.queue.push_back(Chunk{Clock::now() + delay_, n > 0 ? std::string(buffer, n) : std::string()});
        d.changed.notify_all();
        if (n <= 0) return;
      }
    });
    d.writer = std::thread([this, &d] {
      for (;;) {
        Chunk chunk;
        {
          std::unique_lock<std::mutex> lock(d.mutex);
          d.changed.wait(lock, [&] { return stopping_ || !d.queue.empty(); });
          if (stopping_) return;
          const Clock::time_point due = d.queue.front().due;
          // Due times rise along the queue, so only the front needs watching. A new chunk's notify
          // leaves this predicate false and the wait goes on; true means the Pipe is stopping, and
          // what is still queued is dropped.
          if (d.changed.wait_until(lock, due, [&] { return stopping_.load(); })) return;
          chunk = std::move(d.queue.front());
          d.queue.pop_front();
        }
        // Only the sending half is shut, so the opposite direction can still deliver its answer.
        if (chunk.bytes.empty()) {
          ::shutdown(d.to, SHUT_WR);
          return;
        }
        for (std::size_t sent = 0; sent < chunk.bytes.size();) {
          const ssize_t n = ::send(d.to, chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) {
            // The far side is gone: so is this one.
            ::shutdown(d.from, SHUT_RDWR);
            return;
          }
          sent += static_cast<std::size_t>(n);
        }
      }
    });
  }

  int client_;
  int server_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stopping_{false};
  Direction up_;
  Direction down_;
};

DelayRelay::DelayRelay(std::uint16_t targetPort, std::chrono::milliseconds oneWay)
    : targetPort_(targetPort), delay_(oneWay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // Port 0 lets the system choose, and getsockname reads the choice back. pipe2 comes last, so on
  // any failure the listener is the one descriptor to close.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

DelayRelay::~DelayRelay() {
  if (listener_ < 0) return;
  const char stop = 1;
  (void)!::write(wake_[1], &stop, 1);
  acceptor_.join();
  // With the acceptor joined, no Pipe can be added any more.
  std::vector<std::shared_ptr<Pipe>> pipes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pipes.swap(pipes_);
  }
  pipes.clear();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void DelayRelay::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Counted before the target is tried, so a client whose target refuses still shows in
    // connections().
    ++accepted_;
    const int server = ConnectTo(targetPort_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    auto pipe = std::make_shared<Pipe>(client, server, delay_);
    std::lock_guard<std::mutex> lock(mutex_);
    pipes_.push_back(std::move(pipe));
  }
}

}  // namespace testsupport
