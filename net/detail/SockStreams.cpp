/*
 * Gives plain and TLS sockets one calling convention: a byte count, 0 for the peer's close, or -1
 * with errno. Attach hands over the descriptor (and session), Recv and Send then work until Close,
 * and calls made after it fail with EBADF because Close resets the descriptor to -1 and the
 * session to null. The TLS versions translate OpenSSL's result codes into the errno values a plain
 * recv or send would give.
 */
#include "net/detail/SockStreams.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace transport::detail {

// When the object is a TLS stream, its own destructor has run first and left fd_ at -1, so the
// descriptor is closed once.
TCP_SockStream::~TCP_SockStream() {
  if (fd_ >= 0) ::close(fd_);
}

void TCP_SockStream::Attach(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  fd_ = fd;
}

int TCP_SockStream::Recv(char* buffer, int length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  const ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(length), 0);
  return static_cast<int>(n);
}

int TCP_SockStream::Send(const char* data, unsigned length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; without it SIGPIPE would by
  // default end the process.
  const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
  return static_cast<int>(n);
}

void TCP_SockStream::CloseWriter() {
  std::lock_guard<std::mutex> guard(lock_);
  // Half-close: the peer sees the end of the stream while reads here go on. The descriptor stays
  // owned until Close.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TCP_SockStream::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int TCP_SockStream::AvailableBytes() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int count = 0;
  if (::ioctl(fd_, FIONREAD, &count) != 0) return -1;
  return count;
}

int TCP_SockStream::GetRemoteAddr(ACE_INET_Addr& address) {
  sockaddr_storage peer{};  // an IPv6 peer too
  socklen_t length = sizeof peer;
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  return address.set(reinterpret_cast<const sockaddr_in*>(&peer), static_cast<int>(length));
}

TLS_SockStream::~TLS_SockStream() {
  std::lock_guard<std::mutex> guard(lock_);
  CloseLocked();
}

void TLS_SockStream::Attach(int fd, ssl_st* ssl) {
  std::lock_guard<std::mutex> guard(lock_);
  fd_ = fd;
  ssl_ = ssl;
  // Retrying a write after WANT_WRITE with an advanced cursor is then legal.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

int TLS_SockStream::Recv(char* buffer, int length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ssl_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  // SSL_get_error also looks at the thread's error queue, so an entry left by another session
  // would make a plain "try again" look like a failure.
  ERR_clear_error();
  const int n = SSL_read(ssl_, buffer, length);
  if (n > 0) return n;
  switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return 0;  // the peer closed without close_notify
      return -1;
    default:
      errno = EPROTO;
      return -1;
  }
}

int TLS_SockStream::Send(const char* data, unsigned length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ssl_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  ERR_clear_error();
  const int n = SSL_write(ssl_, data, static_cast<int>(length));
  if (n > 0) return n;
  switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      // A send has no "closed by the peer" result as Recv has with 0, so an end of stream without
      // errno is reported as EPIPE.
      if (errno == 0) errno = EPIPE;
      return -1;
    default:
      errno = EPROTO;
      return -1;
  }
}

bool TLS_SockStream::HasBuffered() {
  std::lock_guard<std::mutex> guard(lock_);
  // The reactor sees only the socket, not bytes the session has already decrypted. After reading
  // 4096 bytes of a 16384-byte record, 12288 are pending here though the socket may be empty and
  // raise no event.
  return ssl_ != nullptr && SSL_pending(ssl_) > 0;
}

void TLS_SockStream::CloseWriter() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TLS_SockStream::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  CloseLocked();
}

// The caller must hold lock_, which is not recursive. The session goes before the descriptor
// because its close_notify still needs the socket; the resets make a second call do nothing.
void TLS_SockStream::CloseLocked() {
  if (ssl_ != nullptr) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // best effort: the socket is non-blocking
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace transport::detail
