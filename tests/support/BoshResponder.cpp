/*
 * Accepts loopback connections, parses HTTP requests from them and holds each request until the
 * test supplies its answer. One acceptor thread starts a Serve thread per connection; that thread
 * queues a parsed request, then sleeps until answers_ has an entry under the request's id. Next
 * takes requests from the queue, while Reply, ReplyTwice and Drop file the entry. One mutex guards
 * this shared state, and one condition variable serves both kinds of waiter, so wake-ups go to all
 * of them.
 */
#include "support/BoshResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/Text.h"
#include "support/HangLimit.h"

namespace testsupport {

namespace {

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE could end
    // the test program.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string BoshResponder::Request::Header(const std::string& name) const {
  const std::string wanted = plat::text::AsciiLower(name) + ":";
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    // The colon is part of the match, so a longer header name with the same beginning doesn't
    // count.
    if (plat::text::AsciiStartsWithNoCase(line, wanted)) {
      std::string value = line.substr(wanted.size());
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
    start = end + 2;
  }
  return std::string();
}

BoshResponder::BoshResponder() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays 0, so the system picks a free one and getsockname below reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Wakes the threads before joining them: shutdown ends their recv and accept calls, notify_all
// ends the waits for an answer. The acceptor is joined first, since it alone adds to servers_, and
// the listening socket is closed only once no thread uses it.
BoshResponder::~BoshResponder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : servers_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void BoshResponder::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken before looking at stopping_, so a new connection is either shut down by the destructor
    // through open_fds_ or closed right here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    const int connection = ++accepted_;
    open_fds_.push_back(fd);
    servers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

void BoshResponder::Serve(int fd, int connection) {
  std::string buffer;
  char chunk[16384];
  for (;;) {
    // One request: headers, then Content-Length bytes.
    std::size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    Request request;
    const std::size_t line_end = buffer.find("\r\n");
    request.request_line = buffer.substr(0, line_end);
    // Keeps the line break of the last header and drops the blank line. With "GET / HTTP/1.1" and
    // the one header "A: b", line_end is 14 and header_end 20, so this takes 6 characters from 16
    // on.
    request.headers = buffer.substr(line_end + 2, header_end + 2 - (line_end + 2));
    // A missing header reads as an empty string, which strtoul turns into 0, meaning no body.
    const std::size_t body_length = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
    while (buffer.size() < header_end + 4 + body_length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    request.body = buffer.substr(header_end + 4, body_length);
    // Bytes past this request stay in the buffer, as they may already begin the next one.
    buffer.erase(0, header_end + 4 + body_length);
    request.connection = connection;
    Answer answer;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      request.id = next_id_++;
      const int id = request.id;
      ++received_;
      queue_.push_back(std::move(request));
      changed_.notify_all();
      changed_.wait(lock, [&] { return stopping_ || answers_.count(id) != 0; });
      // Leaving the block releases the lock, which the code after done takes again.
      if (stopping_) break;
      answer = answers_[id];
      answers_.erase(id);
    }
    if (answer.drop) break;
    const std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " OK\r\nContent-Length: " +
                             std::to_string(answer.body.size()) + "\r\nContent-Type: application/norvshare\r\n\r\n";
    std::string bytes;
    for (int copy = 0; copy < answer.copies; ++copy) bytes += head + answer.body;
    if (!WriteAll(fd, bytes)) break;
  }
done:
  std::lock_guard<std::mutex> lock(mutex_);
  // Removed and closed under one lock, so the destructor can't shut down a number that the system
  // has since given to another socket.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

std::optional<BoshResponder::Request> BoshResponder::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, kHangLimit, [&] { return !queue_.empty(); })) return std::nullopt;
  Request request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

void BoshResponder::Reply(int id, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[id] = Answer{false, status, body};
  changed_.notify_all();
}

void BoshResponder::ReplyTwice(int id, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[id] = Answer{false, status, body, 2};
  changed_.notify_all();
}

void BoshResponder::Drop(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[id] = Answer{true, 0, std::string()};
  changed_.notify_all();
}

int BoshResponder::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

int BoshResponder::Accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

}  // namespace testsupport
