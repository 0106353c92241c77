/*
 * Moves bytes between one socket and its handler on the completion loop. Input goes from StartRead
 * to OnRead, through FeedTls when encrypted, and on to the handler in DeliverPending, which must
 * empty the buffer before the next read. Output is written directly by the sending thread; what
 * doesn't fit waits for OnWritable. With TLS the session works on memory BIOs, so this class
 * carries the encrypted bytes itself. The lock covers the descriptor, session and unsent
 * ciphertext; the read state belongs to the loop thread. Every close ends in HandleStreamClosed.
 */
#include "net/proactor/ProactorConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "net/detail/NetCompat.h"
#include "net/detail/NetLog.h"
#include "net/detail/TlsEndpoint.h"
#include "net/proactor/CompletionLoop.h"

using norv::log::DEBUG;
using norv::log::ERROR;
using norv::log::TRACE1;
using norv::log::WARN;

namespace transport::detail {

std::atomic<int> ProactorLimits::connectTimeoutMs{0};
// Read once when a TLS connection opens, so a change leaves handshakes already running at their
// old bound.
std::atomic<int> ProactorLimits::handshakeTimeoutMs{30000};

namespace {
// One read takes what a burst brings; the handler still gets small steps.
constexpr size_t kReadBuffer = 64 * 1024;
// A read of 12000 bytes reaches the handler as 5120, 5120 and 1760, and a suspension can take
// effect between two steps.
constexpr size_t kDeliverStep = 5120;
// Plain text handed to the session per write: one TLS record.
constexpr unsigned kRecordStep = 16384;

const char* StrategyName(bool tls) { return tls ? "Proactor TLS" : "Proactor TCP"; }
}  // namespace

ProactorConnection::ProactorConnection(bool tls, IConnectionAcceptor* acceptor)
    : Connection(StrategyName(tls), acceptor),
      tls_(tls),
      sender_([this](const char* data, unsigned length) { return Write(data, length); }, this) {}

ProactorConnection::ProactorConnection(bool tls, const std::shared_ptr<IConnectResultHandler>& resultHandler)
    : Connection(StrategyName(tls), resultHandler),
      tls_(tls),
      sender_([this](const char* data, unsigned length) { return Write(data, length); }, this) {}

ProactorConnection::~ProactorConnection() {
  // Packets still queued are completed as failed rather than forgotten.
  sender_.HandleConnectionClose();
  // Frees the two BIOs as well, which SSL_set_bio handed to the session.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
}

void ProactorConnection::Open(Socket socket, ssl_ctx_st* tlsContext) {
  readBuffer_ = std::make_unique<char[]>(kReadBuffer);
  socket_ = std::make_unique<Socket>(std::move(socket));
  // The connection owns itself from here until HandleStreamClosed releases it. The object must
  // already be held by a shared_ptr for this call to work.
  self_ = shared_from_this();
  boost::system::error_code error;
  socket_->set_option(boost::asio::ip::tcp::no_delay(true), error);
  if (error) NET_LOGF(WARN, "ProactorConnection %lx: Failed to set TCP/NoDelay", Id());
  socket_->set_option(boost::asio::socket_base::keep_alive(true), error);
  if (error) NET_LOGF(WARN, "ProactorConnection %lx: Failed to set TCP/KeepAlive", Id());
  // The two options above are only worth a warning, but a socket that might block would stall the
  // loop, so a failure here closes the connection.
  socket_->non_blocking(true, error);
  if (error) {
    NET_LOGF(ERROR, "ProactorConnection %lx: Failed to open reader - %d:%s", Id(), error.value(),
             error.message().c_str());
    HandleStreamClosed(true);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Writers on other threads use this copy under lock_; -1 means not open yet or already closed.
    fd_ = socket_->native_handle();
  }
  ACE_INET_Addr local;
  ACE_INET_Addr remote;
  sockaddr_storage address{};  // an IPv6 peer's addresses too
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    local.set(reinterpret_cast<const sockaddr_in*>(&address), static_cast<int>(length));
  }
  length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    remote.set(reinterpret_cast<const sockaddr_in*>(&address), static_cast<int>(length));
  }
  SetAddresses(local, remote);
  if (!tls_) {
    handshaken_ = true;
    Opened();
    return;
  }
  if (!StartTls(tlsContext)) {
    HandleStreamClosed(true);
    return;
  }
  const int bound = ProactorLimits::handshakeTimeoutMs.load();
  handshakeTimer_ = std::make_unique<boost::asio::steady_timer>(CompletionLoop::Context());
  handshakeTimer_->expires_after(std::chrono::milliseconds(bound));
  // A weak pointer, so a pending timer doesn't keep a closed connection alive. The flags are
  // checked too, because an expiry may already be queued when the handshake ends or the connection
  // closes.
  std::weak_ptr<ProactorConnection> weak = self_;
  handshakeTimer_->async_wait([weak](const boost::system::error_code& expired) {
    auto self = weak.lock();
    if (expired || !self || self->handshaken_ || self->closed_) return;
    NET_LOGF(DEBUG, "ProactorConnection %lx: handshake timed out", self->Id());
    self->HandleStreamClosed(true);
  });
  // A client speaks first; both sides then go on as bytes arrive.
  bool peerClosed = false;
  // With no input a client produces its first handshake message, while a server only learns that
  // it must wait for bytes.
  if (!FeedTls(nullptr, 0, peerClosed)) {
    HandleStreamClosed(true);
    return;
  }
  StartRead();
}

bool ProactorConnection::StartTls(ssl_ctx_st* context) {
  if (context == nullptr) {
    NET_LOGF(DEBUG, "ProactorConnection %lx: no TLS context", Id());
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) return false;
  inBio_ = BIO_new(BIO_s_mem());
  outBio_ = BIO_new(BIO_s_mem());
  if (inBio_ == nullptr || outBio_ == nullptr) {
    // The BIOs are still owned here until SSL_set_bio takes them; BIO_free accepts null, so it
    // doesn't matter which one failed.
    BIO_free(inBio_);
    BIO_free(outBio_);
    inBio_ = outBio_ = nullptr;
    return false;
  }
  // An empty input BIO means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(inBio_, -1);
  SSL_set_bio(ssl_, inBio_, outBio_);
  return ConfigureTlsEndpoint(ssl_, direction() == OUTBOUND, verifyHost_);
}

void ProactorConnection::Opened() {
  if (handshakeTimer_) handshakeTimer_->cancel();
  // Set before the handler is told, so that a resume made from inside HandleOpened can already
  // deliver.
  opened_ = true;
  std::shared_ptr<IConnection> self = self_;
  if (!HandleOpened(self)) {
    HandleStreamClosed(true);
    return;
  }
  // The read that ended the handshake may also have carried application data, which FeedTls has
  // already decrypted into the inbox. No further socket event would announce it.
  DeliverPending(false);
  StartRead();
}

// May be called whenever reading might be possible: the checks turn a call at the wrong moment
// into nothing.
void ProactorConnection::StartRead() {
  // The handshake reads whatever the receive state says. The buffer is
  // reused only once every byte in it has been delivered.
  if (closed_ || reading_ || delivering_ || readStart_ < readEnd_ || (handshaken_ && suspended_)) return;
  // Allows one outstanding read; a second would write into the same buffer. OnRead clears it.
  reading_ = true;
  auto self = shared_from_this();  // keeps the connection until the read completes
  socket_->async_read_some(boost::asio::buffer(readBuffer_.get(), kReadBuffer),
                           [self](const boost::system::error_code& error, size_t bytes) {
                             self->OnRead(error, bytes);
                           });
}

void ProactorConnection::OnRead(const boost::system::error_code& error, size_t bytes) {
  NET_LOGF(TRACE1, "ProactorConnection %lx: handle_read_stream", Id());
  reading_ = false;
  if (closed_) return;
  // An end of file isn't an error here: it arrives with no bytes and takes the quiet close below.
  if (error && error != boost::asio::error::eof) {
    NET_LOGF(WARN, "ProactorConnection %lx: handle_read_stream (receive error) - %d:%s", Id(), error.value(),
             error.message().c_str());
    HandleStreamClosed(true);
    return;
  }
  if (bytes == 0) {
    NET_LOGF(TRACE1, "ProactorConnection %lx: handle_read_stream (closed)", Id());
    HandleStreamClosed(true);
    return;
  }
  if (!tls_) {
    // Only plain connections use these positions. With TLS the bytes are copied into the session
    // at once, so both stay 0 and the buffer is free for the next read.
    readStart_ = 0;
    readEnd_ = bytes;
    // A read that was outstanding when receiving was suspended still hands over its first step;
    // the rest waits for the resume.
    DeliverPending(true);
    StartRead();
    return;
  }
  const bool wasHandshaken = handshaken_;
  bool peerClosed = false;
  if (!FeedTls(readBuffer_.get(), bytes, peerClosed)) {
    HandleStreamClosed(true);
    return;
  }
  if (handshaken_ && !wasHandshaken) {
    Opened();  // delivers and reads on
    // Data and the peer's close can arrive in one read, so the close is reported after Opened has
    // delivered.
    if (peerClosed && !closed_) HandleStreamClosed(true);
    return;
  }
  DeliverPending(false);
  // The handler may have closed the connection during delivery.
  if (closed_) return;
  if (peerClosed) {
    NET_LOGF(TRACE1, "ProactorConnection %lx: handle_read_stream (closed)", Id());
    HandleStreamClosed(true);
    return;
  }
  StartRead();
}

// Passes received bytes to the session, goes on with the handshake or decrypts what it can, then
// sends what the session produced. False means the connection has to be closed; peerClosed is set
// apart from that so the caller can deliver decrypted data first.
bool ProactorConnection::FeedTls(const char* data, size_t bytes, bool& peerClosed) {
  int flushed = 1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (ssl_ == nullptr) return false;
    if (bytes > 0 && BIO_write(inBio_, data, static_cast<int>(bytes)) != static_cast<int>(bytes)) return false;
    ERR_clear_error();
    if (!handshaken_) {
      const int result = SSL_do_handshake(ssl_);
      if (result == 1) {
        // Goes on to the read loop below, since application data may follow the last handshake
        // message in the same bytes.
        handshaken_ = true;
      } else if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
        const long verify = SSL_get_verify_result(ssl_);
        const std::string errors = OpenSslErrors();
        NET_LOGF(DEBUG, "ProactorConnection %lx: handshake failed - %s%s%s", Id(), errors.c_str(),
                 verify != X509_V_OK ? " / " : "", verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "");
        // Why a server was refused is for the user's log too, whatever its level.
        if (verify != X509_V_OK && direction() == OUTBOUND)
          NET_LOGF(WARN, "TLS to %s refused: its certificate did not verify - %s", verifyHost_.c_str(),
                   X509_verify_cert_error_string(verify));
        // The failed handshake has left its alert in the output BIO; without these two calls the
        // peer would only see the connection drop.
        DrainSessionLocked();
        FlushLocked();  // the alert, when the peer still listens
        return false;
      }
    }
    if (handshaken_) {
      for (;;) {
        // Decrypted straight into the inbox's free space.
        const size_t used = inbox_.size();
        // The inbox grows by a full step and is then cut to what was really read. With 1000 bytes
        // held it becomes 17384, and after a read of 200 it is 1200; a failed read restores 1000.
        inbox_.resize(used + kRecordStep);
        const int n = SSL_read(ssl_, &inbox_[used], static_cast<int>(kRecordStep));
        inbox_.resize(used + static_cast<size_t>(std::max(n, 0)));
        if (n > 0) continue;
        const int reason = SSL_get_error(ssl_, n);
        if (reason == SSL_ERROR_ZERO_RETURN) {
          peerClosed = true;
        } else if (reason != SSL_ERROR_WANT_READ) {
          NET_LOGF(WARN, "ProactorConnection %lx: handle_read_stream (receive error) - %d:%s", Id(), EPROTO,
                   OpenSslErrors().c_str());
          peerClosed = true;
        }
        break;
      }
    }
    // Needed after reading too, because handshake steps and incoming records can make the session
    // produce output of its own.
    DrainSessionLocked();
    flushed = FlushLocked();
  }
  // This copy is what DoGetAvailableBytes reads, so other threads don't touch the positions and
  // the inbox.
  buffered_ = PendingBytes();
  if (flushed < 0) return false;
  if (flushed == 0) WantWrite();
  return true;
}

size_t ProactorConnection::PendingBytes() const {
  return (readEnd_ - readStart_) + (inbox_.size() - inboxStart_);
}

void ProactorConnection::DeliverPending(bool firstEvenIfSuspended) {
  // A handler that resumes receiving from inside HandleInput lands here
  // again: the running loop goes on once it returns, in order.
  if (delivering_) return;
  delivering_ = true;
  // Lets one step through despite a suspension, and is dropped after that step.
  bool force = firstEvenIfSuspended;
  // Bytes received before a close or a suspension are kept, never lost.
  while (!closed_ && (!suspended_ || force)) {
    const char* data = nullptr;
    size_t step = 0;
    if (readStart_ < readEnd_) {
      data = readBuffer_.get() + readStart_;
      step = std::min(readEnd_ - readStart_, kDeliverStep);
      // Advanced before the handler is called, so the step counts as delivered whatever the
      // handler does. If it suspends during the first 5120 of 12000 bytes, buffered_ is already
      // 6880 and the loop stops there.
      readStart_ += step;
    } else if (inboxStart_ < inbox_.size()) {
      data = inbox_.data() + inboxStart_;
      step = std::min(inbox_.size() - inboxStart_, kDeliverStep);
      inboxStart_ += step;
    } else {
      break;
    }
    force = false;
    buffered_ = PendingBytes();
    if (!HandleReceived(data, static_cast<unsigned>(step))) {
      // Cleared by hand as this path skips the end of the method.
      delivering_ = false;
      HandleStreamClosed(true);
      return;
    }
  }
  // The inbox is emptied only once it is used up: removing each step from the front would move all
  // the remaining bytes every time.
  if (inboxStart_ == inbox_.size()) {
    inbox_.clear();
    inboxStart_ = 0;
  }
  delivering_ = false;
}

void ProactorConnection::FailBeforeOpen() { HandleStreamClosed(true); }

void ProactorConnection::HandleStreamClosed(bool report) {
  if (closed_) return;
  // Set before any callback, so a close requested from inside one of them returns at once and the
  // close is reported once.
  closed_ = true;
  if (handshakeTimer_) handshakeTimer_->cancel();
  // Queued packets are completed as failed before the handler hears of the close. Both calls are
  // made without lock_, which their callbacks may need.
  sender_.HandleConnectionClose();
  if (report) HandleClosed();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (ssl_ != nullptr && handshaken_) {
      // A courtesy close_notify; whatever does not fit now is dropped.
      SSL_shutdown(ssl_);
      DrainSessionLocked();
      FlushLocked();
    }
    cipherOut_.clear();
    // Reset under the lock before the socket closes, so a writer on another thread gets EPIPE
    // rather than a descriptor number the system has reused.
    fd_ = -1;
    if (socket_) {
      boost::system::error_code ignored;
      socket_->close(ignored);  // outstanding operations complete as cancelled
    }
  }
  // Released after the current completion has returned.
  CompletionLoop::Post([keep = std::move(self_)] {});
}

// A write that meets the peer's reset may come before the read of what the
// peer sent just before it: a read that has taken those bytes completes
// first, and bytes still in the socket are read here (a TLS session's are
// left to its own reads). They reach the handler before the close.
void ProactorConnection::CloseAfterWriteError() {
  if (closed_) return;
  // Before the open there is no handler to give data to, and after a requested close nobody waits
  // for it.
  if (!opened_ || closeRequested_) {
    HandleStreamClosed(true);
    return;
  }
  // The socket is read directly only when nothing received earlier is waiting; otherwise newer
  // bytes would overtake older ones.
  if (!tls_ && !suspended_ && !delivering_ && readStart_ == readEnd_) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> guard(lock_);
      fd = fd_;
    }
    // A separate buffer, because an outstanding asynchronous read may still own readBuffer_.
    std::vector<char> rest(kReadBuffer);
    bool more = fd >= 0;
    while (more && !closed_) {
      const ssize_t n = ::recv(fd, rest.data(), rest.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // Ends the draining at the peer's close, on an empty socket or on an error; the close itself
      // follows below in each case.
      more = n > 0;
      for (size_t at = 0; more && at < static_cast<size_t>(n) && !closed_; at += kDeliverStep) {
        const size_t step = std::min(static_cast<size_t>(n) - at, kDeliverStep);
        more = HandleReceived(rest.data() + at, static_cast<unsigned>(step));
      }
    }
  }
  if (closed_) return;
  std::weak_ptr<ProactorConnection> weak = shared_from_this();
  // Posted rather than called, so a read completion already in the queue runs first and delivers
  // its bytes.
  CompletionLoop::Post([weak] {
    if (auto self = weak.lock()) self->HandleStreamClosed(true);
  });
}

// Called by the sender's queue on whichever thread sends. Returns how much of data was taken,
// which may be less than length, or -1 with errno; EAGAIN means nothing was taken and the same
// bytes must be offered again.
int ProactorConnection::Write(const char* data, unsigned length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) {
    errno = EPIPE;
    return -1;
  }
  if (!tls_) {
    const ssize_t written = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    return written < 0 ? -1 : static_cast<int>(written);
  }
  // Encrypted bytes of an earlier record go first.
  const int flushed = FlushLocked();
  if (flushed <= 0) {
    if (flushed == 0) errno = EAGAIN;
    return -1;
  }
  ERR_clear_error();
  // At most one record is encrypted per call: of 40000 bytes 16384 are taken, and the count tells
  // the caller where to go on.
  const int taken = SSL_write(ssl_, data, static_cast<int>(std::min(length, kRecordStep)));
  if (taken <= 0) {
    errno = EIO;
    return -1;
  }
  DrainSessionLocked();
  // A result of 0 is no failure: the record is already encrypted and waits in cipherOut_.
  // Reporting EAGAIN would make the caller send the same plain text twice.
  if (FlushLocked() < 0) return -1;
  return taken;
}

// The caller holds lock_. Ciphertext is appended behind what is still unsent, since the peer needs
// the records in order.
void ProactorConnection::DrainSessionLocked() {
  char chunk[16 * 1024];
  for (;;) {
    const int n = BIO_read(outBio_, chunk, sizeof chunk);
    if (n <= 0) break;
    cipherOut_.append(chunk, static_cast<size_t>(n));
  }
}

// The caller holds lock_. Returns 1 when everything went out, 0 when the socket is full and the
// rest is kept, and -1 with errno on failure.
int ProactorConnection::FlushLocked() {
  while (!cipherOut_.empty()) {
    if (fd_ < 0) {
      errno = EPIPE;
      return -1;
    }
    const ssize_t written = ::send(fd_, cipherOut_.data(), cipherOut_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) continue;
      return IsWouldBlock(errno) ? 0 : -1;
    }
    cipherOut_.erase(0, static_cast<size_t>(written));
  }
  return 1;
}

bool ProactorConnection::HasPendingOutput() {
  if (!tls_) return false;
  std::lock_guard<std::mutex> guard(lock_);
  return !cipherOut_.empty();
}

void ProactorConnection::DoAsyncSend(const SendPayload& payload, const SendCompletion& completion) {
  AfterSend(sender_.Send(payload, completion));
}

void ProactorConnection::AfterSend(AsyncSenderReactor::Result result) {
  // The sender's queue can be empty while the last record is still partly unsent; without the
  // second check nothing would wait for the socket to take it.
  if (result == AsyncSenderReactor::DONE && !HasPendingOutput()) return;
  std::weak_ptr<ProactorConnection> weak = shared_from_this();
  const bool error = result == AsyncSenderReactor::ERROR;
  // The wait and the close touch loop-thread state, so a send from another thread passes them on.
  // The weak pointer lets the connection go meanwhile.
  CompletionLoop::Dispatch([weak, error] {
    if (auto self = weak.lock()) {
      if (error) {
        self->CloseAfterWriteError();
      } else {
        self->WantWrite();
      }
    }
  });
}

void ProactorConnection::WantWrite() {
  if (closed_ || writeWaiting_ || !socket_) return;
  // Allows one wait at a time; OnWritable clears it and asks again if output remains.
  writeWaiting_ = true;
  auto self = shared_from_this();
  socket_->async_wait(Socket::wait_write,
                      [self](const boost::system::error_code& error) { self->OnWritable(error); });
}

void ProactorConnection::OnWritable(const boost::system::error_code& error) {
  NET_LOGF(TRACE1, "ProactorConnection %lx: handle_write_stream", Id());
  writeWaiting_ = false;
  if (closed_) return;
  if (error) {
    NET_LOGF(WARN, "Connection %lx: handle_write_stream (send error) %d:%s", Id(), error.value(),
             error.message().c_str());
    CloseAfterWriteError();
    return;
  }
  int flushed = 1;
  if (tls_) {
    std::lock_guard<std::mutex> guard(lock_);
    // The rest of an earlier record has to leave before the queue encrypts more, so a socket that
    // is still full means another wait.
    flushed = FlushLocked();
  }
  if (flushed < 0) {
    CloseAfterWriteError();
    return;
  }
  if (flushed == 0) {
    WantWrite();
    return;
  }
  const AsyncSenderReactor::Result result = sender_.ProcessQueue();
  if (result == AsyncSenderReactor::ERROR) {
    CloseAfterWriteError();
  } else if (result == AsyncSenderReactor::WAIT || HasPendingOutput()) {
    WantWrite();
  }
}

// The proactor writes only through its queue; callers fall back to AsyncSend.
bool ProactorConnection::DoSend(const char*, unsigned) { return false; }

void ProactorConnection::DoSuspendReceive() {
  std::weak_ptr<ProactorConnection> weak = shared_from_this();
  // From another thread the suspension takes effect only when the loop gets to it, so data may
  // still arrive after the call returns.
  CompletionLoop::Dispatch([weak] {
    if (auto self = weak.lock()) self->suspended_ = true;
  });
}

void ProactorConnection::DoResumeReceive() {
  std::weak_ptr<ProactorConnection> weak = shared_from_this();
  CompletionLoop::Dispatch([weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->suspended_ = false;
    // Before the open only the flag changes; Opened delivers and starts reading later.
    if (!self->opened_) return;
    // Held bytes go first. If the handler suspends again during this, StartRead does nothing.
    self->DeliverPending(false);
    self->StartRead();
  });
}

// The close runs on the I/O thread, never beside a completion. An
// outstanding read is cancelled by it and the close is reported.
void ProactorConnection::DoClose() {
  // Set at once on the calling thread, so a write error met before the close runs no longer reads
  // remaining input for the handler.
  closeRequested_ = true;
  std::weak_ptr<ProactorConnection> weak = shared_from_this();
  CompletionLoop::Dispatch([weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (self->reading_) {
      NET_LOGF(WARN, "ProactorConnection %lx: handle_read_stream (receive error) - %d:%s", self->Id(),
               ECANCELED, std::strerror(ECANCELED));
    }
    self->HandleStreamClosed(true);
  });
}

int ProactorConnection::DoGetAvailableBytes() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // The kernel's count, which is ciphertext under TLS, is added to the bytes held here. Those are
  // capped at 1 << 30 so that their conversion to int can't overflow.
  int available = 0;
  if (::ioctl(fd_, FIONREAD, &available) != 0) return -1;
  // Bytes already read but held back by a suspension count as available.
  return available + static_cast<int>(std::min<size_t>(buffered_.load(), 1 << 30));
}

}  // namespace transport::detail
