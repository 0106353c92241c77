/*
 * Takes the decrypted side of one TLS connection from the front and serves it on a thread. The
 * thread reads up to the blank line that ends the request head, writes the response head and the
 * partial body, stores the request and then sleeps with the descriptor open. The destructor sets a
 * flag under the mutex, wakes the thread and joins it.
 */
#include "support/StallingHttpsServer.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "support/HangLimit.h"

namespace testsupport {

StallingHttpsServer::StallingHttpsServer(const std::string& certPath, const std::string& keyPath,
                                         std::size_t announced, std::string sent)
    : front_(TlsFront::Options{certPath, keyPath, "", "", "", {}, false}) {
  // Without a descriptor no thread starts, and the destructor's joinable check covers that.
  const int fd = front_.TakePlaintext();
  if (fd < 0) return;
  thread_ = std::thread([this, fd, announced, sent = std::move(sent)] { Serve(fd, announced, sent); });
}

StallingHttpsServer::~StallingHttpsServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string StallingHttpsServer::Request() {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_;
}

void StallingHttpsServer::Serve(int fd, std::size_t announced, const std::string& sent) {
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    pollfd ready{fd, POLLIN, 0};
    // The short time-out brings the loop back every 100 ms to look at stopping_ and the deadline,
    // so destruction doesn't wait for a client that sends nothing.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  if (request.find("\r\n\r\n") != std::string::npos) {
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(announced) + "\r\n\r\n" + sent;
    // A write may take only part of the answer, so it goes on from done.
    for (std::size_t done = 0; done < answer.size();) {
      const ssize_t n = ::write(fd, answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  request_ = request.substr(0, request.find("\r\n\r\n"));
  // Closing now would end the client's download instead of stalling it. The wait releases the
  // mutex, so Request() can be called meanwhile.
  stop_.wait(lock, [this] { return stopping_; });
  lock.unlock();
  ::close(fd);
}

}  // namespace testsupport
