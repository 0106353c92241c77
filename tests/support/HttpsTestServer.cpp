/*
 * Answers HTTPS requests on a free loopback port from a single thread, one connection at a time
 * and one request per connection. Run accepts and hands each socket to Serve, which completes the
 * TLS handshake, reads the request, queues it for WaitForRequest, waits while the server is held
 * and then sends the configured answer. The mutex guards the queue, the answers and the flags
 * shared with the test's threads; one condition variable signals both a new request and the end of
 * a hold.
 */
#include "support/HttpsTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/Text.h"

namespace testsupport {

struct HttpsTestServer::Impl {
  // Stays null when OpenSSL can't create it, which the destructor checks for.
  SSL_CTX* ctx = nullptr;
};

namespace {

}  // namespace

// Matches "name:" at the start of each line without regard to case and returns the first hit with
// its leading spaces removed. An absent header and one with no value both give an empty string.
std::string HttpsTestServer::Request::Header(const std::string& name) const {
  std::size_t pos = 0;
  const std::string wanted = plat::text::AsciiLower(name) + ":";
  while (pos < headers.size()) {
    std::size_t eol = headers.find("\r\n", pos);
    if (eol == std::string::npos) eol = headers.size();
    const std::string line = headers.substr(pos, eol - pos);
    if (plat::text::AsciiStartsWithNoCase(line, wanted)) {
      std::size_t start = wanted.size();
      while (start < line.size() && line[start] == ' ') ++start;
      return line.substr(start);
    }
    pos = eol + 2;
  }
  return std::string();
}

// Failure does not throw: it leaves a text in error_ and starts no thread. The thread comes last,
// since Run uses the listener and the pipe at once.
HttpsTestServer::HttpsTestServer(const std::string& certPath, const std::string& keyPath) : impl_(new Impl) {
  // OpenSSL writes to the socket with plain write(); a client that hangs up
  // (as one refusing the certificate does) must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, certPath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = "HttpsTestServer: certificate or key not usable";
    return;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads the choice back into the same
  // structure.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    error_ = "HttpsTestServer: can't listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

// The thread may be blocked in Serve's hold or in Run's poll, so it takes both the flag with its
// notification and the byte in the pipe to end it. The join has to precede the closes and the
// freeing of the context, which the thread still uses.
HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (wakeFds_[1] >= 0) {
    const char byte = 0;
    (void)!::write(wakeFds_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakeFds_[0], wakeFds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
  delete impl_;
}

// Applies only to requests that find no entry in bodies_; those get the text "ok" with this
// status.
void HttpsTestServer::SetStatus(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

// An entry under the empty path answers every path that has no entry of its own.
void HttpsTestServer::SetBody(const std::string& path, std::string body, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  bodies_[path] = Answer{status, std::move(body)};
}

void HttpsTestServer::RemoveBody(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  bodies_.erase(path);
}

// A held request is still queued, so WaitForRequest can return it before it is answered. The
// answer is looked up after the release, so a body or status set in the meantime takes effect.
void HttpsTestServer::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void HttpsTestServer::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

// Takes the oldest request out of the queue, so each is handed out once; on a time-out, out is
// left as it was.
bool HttpsTestServer::WaitForRequest(Request& out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return !requests_.empty(); })) return false;
  out = std::move(requests_.front());
  requests_.pop_front();
  return true;
}

// Counted at accept, before the handshake, so a client that refuses the certificate is included.
int HttpsTestServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void HttpsTestServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over a connection that is already waiting.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    // A client that stalls must not hang the test run.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    Serve(fd);
    ::close(fd);
  }
}

void HttpsTestServer::Serve(int fd) {
  SSL* ssl = SSL_new(impl_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    // OpenSSL's error queue belongs to the thread, which goes on to serve the next connection; old
    // entries must not carry over.
    ERR_clear_error();
    return;
  }
  std::string data;
  char buffer[4096];
  std::size_t headerEnd = std::string::npos;
  std::size_t contentLength = 0;
  // Reads until the blank line and the declared body are in: with headerEnd at 100 and a
  // Content-Length of 5, that takes 109 bytes. A missing length counts as 0. A client that closes
  // or stalls past the limit before that is dropped without being queued.
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        Request probe;
        const std::size_t firstEol = data.find("\r\n");
        // Keeps the line end of the last header; a request without headers gives a length of 0 and
        // so an empty text.
        probe.headers = data.substr(firstEol + 2, headerEnd + 2 - (firstEol + 2));
        contentLength = std::strtoul(probe.Header("Content-Length").c_str(), nullptr, 10);
      }
    }
    if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength) break;
    const int n = SSL_read(ssl, buffer, sizeof(buffer));
    if (n <= 0) {
      SSL_free(ssl);
      ERR_clear_error();
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }

  Request request;
  const std::size_t firstEol = data.find("\r\n");
  const std::string requestLine = data.substr(0, firstEol);
  const std::size_t space = requestLine.find(' ');
  request.method = requestLine.substr(0, space);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives the 6 characters of
  // "/a?b=1".
  request.target = requestLine.substr(space + 1, requestLine.find(' ', space + 1) - space - 1);
  request.headers = data.substr(firstEol + 2, headerEnd + 2 - (firstEol + 2));
  request.body = data.substr(headerEnd + 4, contentLength);

  // Answers are chosen without the query, while the queued request keeps it in its target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::string response;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
    cv_.notify_all();
    // The wait gives up the mutex, so the test can take the request and change answers. Stopping
    // ends it too, else the destructor's join would hang.
    cv_.wait(lock, [this] { return !held_ || stopping_; });
    auto answer = bodies_.find(path);
    if (answer == bodies_.end()) answer = bodies_.find(std::string());
    const int status = answer == bodies_.end() ? status_ : answer->second.status;
    const std::string body = answer == bodies_.end() ? std::string("ok") : answer->second.body;
    const char* type = answer == bodies_.end() ? "text/plain" : "application/octet-stream";
    response = "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Type: " + type + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  // The body may be large: SSL_write takes at most INT_MAX bytes a call.
  for (std::size_t done = 0; done < response.size();) {
    const std::size_t chunk = std::min<std::size_t>(response.size() - done, 1 << 20);
    const int n = SSL_write(ssl, response.data() + done, static_cast<int>(chunk));
    // The client has gone or the send limit has passed; the rest of the answer is dropped.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace testsupport
