#include "net/detail/ReactorConnection.h"

#include <ace/Reactor.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/detail/NetCompat.h"
#include "net/detail/NetLog.h"
#include "net/detail/ReactorLoop.h"

using norv::log::TRACE1;
using norv::log::WARN;

namespace transport::detail {

std::atomic<int> ReactorLimits::connectTimeoutMs{30000};
std::atomic<int> ReactorLimits::handshakeTimeoutMs{30000};

namespace {
// A burst is read in few calls; one input event takes at most kReadCap
// (more stays in the socket for the next event), so the buffer is bounded.
constexpr int kReadStep = 64 * 1024;
constexpr size_t kReadCap = 256 * 1024;
}

template <typename Stream>
ReactorConnection<Stream>::ReactorConnection(IConnectionAcceptor* acceptor)
    : Connection(Stream::StrategyName(), acceptor),
      sender_([this](const char* data, unsigned length) { return stream_.Send(data, length); }, this) {}

template <typename Stream>
ReactorConnection<Stream>::ReactorConnection(const std::shared_ptr<IConnectResultHandler>& resultHandler)
    : Connection(Stream::StrategyName(), resultHandler),
      sender_([this](const char* data, unsigned length) { return stream_.Send(data, length); }, this) {}

template <typename Stream>
ReactorConnection<Stream>::~ReactorConnection() = default;

template <typename Stream>
void ReactorConnection<Stream>::Open() {
  handle_ = stream_.get_handle();
  self_ = this->shared_from_this();
  if (ReactorLoop::Reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) {
    NET_LOGF(WARN, "ReactorConnection %lx: ACE Base open failed (handle = %d)", Id(), handle_);
    closed_ = true;
    sender_.HandleConnectionClose();
    HandleClosed();
    stream_.Close();
    ReactorLoop::Post([keep = std::move(self_)] {});
    return;
  }
  reading_ = true;
  const int on = 1;
  if (::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    NET_LOGF(WARN, "ReactorConnection %lx: Failed to set TCP/NoDelay", Id());
  }
  ::setsockopt(handle_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  sockaddr_storage local{};  // an IPv6 peer's addresses too
  socklen_t length = sizeof local;
  ACE_INET_Addr localAddress;
  ACE_INET_Addr remoteAddress;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    localAddress.set(reinterpret_cast<const sockaddr_in*>(&local), static_cast<int>(length));
  }
  stream_.GetRemoteAddr(remoteAddress);
  SetAddresses(localAddress, remoteAddress);
  opened_ = true;
  std::shared_ptr<IConnection> self = self_;
  if (!HandleOpened(self)) CloseOnLoop(true);
}

template <typename Stream>
void ReactorConnection<Stream>::FailBeforeOpen() {
  closed_ = true;
  sender_.HandleConnectionClose();
  HandleClosed();
  stream_.Close();
}

template <typename Stream>
int ReactorConnection<Stream>::handle_input(ACE_HANDLE) {
  NET_LOGF(TRACE1, "ReactorConnection %lx: handle_input", Id());
  if (closed_) return 0;
  if (closeRequested_) {
    CloseOnLoop(false);
    return 0;
  }
  bool ended = false;
  size_t used = 0;
  for (;;) {
    // The buffer keeps its size between events: no clearing per read.
    if (buffer_.size() < used + kReadStep) buffer_.resize(used + kReadStep);
    const int n = stream_.Recv(buffer_.data() + used, kReadStep);
    if (n > 0) {
      used += static_cast<size_t>(n);
      // Bytes the TLS session already holds raise no event of their own.
      if (stream_.HasBuffered()) continue;
      // A short plain read drained the socket; a TLS read returns one
      // record, so only the would-block ends a burst there.
      if (used < kReadCap && (n == kReadStep || Stream::kReadsRecords)) continue;
      break;
    }
    if (n == 0) {
      NET_LOGF(TRACE1, "ReactorConnection %lx: handle_input (closed)", Id());
      ended = true;
    } else {
      const int error = errno;
      if (IsWouldBlock(error)) {
        NET_LOGF(TRACE1, "ReactorConnection %lx: handle_input (WOULD BLOCK)", Id());
      } else {
        NET_LOGF(WARN, "ReactorConnection %lx: handle_input GetSocketError() = %d:%s", Id(), error,
                 std::strerror(error));
        ended = true;
      }
    }
    break;
  }
  // Bytes read before the peer closed or failed still reach the handler.
  if (used > 0) {
    if (!HandleReceived(buffer_.data(), static_cast<unsigned>(used))) ended = true;
  }
  if (ended && !closed_) CloseOnLoop(true);
  return 0;
}

template <typename Stream>
int ReactorConnection<Stream>::handle_output(ACE_HANDLE) {
  NET_LOGF(TRACE1, "ReactorConnection %lx: handle_output", Id());
  if (closed_) return 0;
  const AsyncSenderReactor::Result result = sender_.ProcessQueue();
  if (result == AsyncSenderReactor::ERROR) {
    CloseAfterWriteError();
  } else if (result == AsyncSenderReactor::DONE) {
    SetMask(ACE_Event_Handler::WRITE_MASK, false);
  }
  return 0;
}

// Only the reactor calls this (a hang-up without input, or the reactor
// going away); every close of our own unregisters without it.
template <typename Stream>
int ReactorConnection<Stream>::handle_close(ACE_HANDLE, ACE_Reactor_Mask mask) {
  if (mask == ACE_Event_Handler::WRITE_MASK) {
    NET_LOGF(TRACE1, "ReactorConnection %lx: handle_close(WRITE_MASK)", Id());
    writing_ = false;
    return 0;
  }
  if (closed_ || !opened_) return 0;
  reading_ = writing_ = false;
  closed_ = true;
  sender_.HandleConnectionClose();
  HandleClosed();
  stream_.Close();
  ReactorLoop::Post([keep = std::move(self_)] {});
  return 0;
}

template <typename Stream>
void ReactorConnection<Stream>::CloseOnLoop(bool report) {
  if (closed_) return;
  closed_ = true;
  if (reading_ || writing_) {
    ReactorLoop::Reactor()->remove_handler(this,
                                           ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  }
  reading_ = writing_ = false;
  sender_.HandleConnectionClose();
  if (report) HandleClosed();
  stream_.Close();
  // Released after the current upcall has returned.
  ReactorLoop::Post([keep = std::move(self_)] {});
}

// The reactor hands a waiting write its readiness before the input that
// came with the same reset, and a write from another thread may fail before
// the loop reads: what the peer sent before it reset the connection is still
// in the socket and reaches the handler before the close. A TLS session whose
// write failed is not read any more.
template <typename Stream>
void ReactorConnection<Stream>::CloseAfterWriteError() {
  if (closed_) return;
  if constexpr (!Stream::kReadsRecords) {
    if (reading_ && !closeRequested_) handle_input(handle_);
  }
  CloseOnLoop(true);
}

template <typename Stream>
void ReactorConnection<Stream>::SetMask(ACE_Reactor_Mask mask, bool on) {
  bool& flag = mask == ACE_Event_Handler::READ_MASK ? reading_ : writing_;
  if (closed_ || flag == on) return;
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  if (on) {
    if (reactor->register_handler(this, mask) == -1) {
      // Without readiness nothing more can happen here; let the peer end it.
      stream_.CloseWriter();
      return;
    }
  } else {
    reactor->remove_handler(this, mask | ACE_Event_Handler::DONT_CALL);
  }
  flag = on;
}

template <typename Stream>
void ReactorConnection<Stream>::DoAsyncSend(const SendPayload& payload, const SendCompletion& completion) {
  AfterSend(sender_.Send(payload, completion));
}

template <typename Stream>
void ReactorConnection<Stream>::AfterSend(AsyncSenderReactor::Result result) {
  if (result == AsyncSenderReactor::DONE) return;
  std::weak_ptr<ReactorConnection> weak = this->shared_from_this();
  const bool error = result == AsyncSenderReactor::ERROR;
  ReactorLoop::Dispatch([weak, error] {
    if (auto self = weak.lock()) {
      if (error) {
        self->CloseAfterWriteError();
      } else {
        self->WantWrite();
      }
    }
  });
}

template <typename Stream>
void ReactorConnection<Stream>::WantWrite() {
  if (closed_) return;
  // The queue may have drained meanwhile; handle_output then drops interest.
  SetMask(ACE_Event_Handler::WRITE_MASK, true);
}

template <typename Stream>
bool ReactorConnection<Stream>::DoSend(const char* data, unsigned length) {
  if (!sender_.BeginDirect()) {
    NET_LOGF(WARN, "ReactorConnection %lx: send error - %d:%s", Id(), EBUSY, "queued packets pending");
    return false;
  }
  const int written = stream_.Send(data, length);
  const int error = errno;
  const bool ok = written >= 0 && static_cast<unsigned>(written) == length;
  if (ok) {
    NET_LOGF(TRACE1, "Connection %lx: sent %d bytes", Id(), written);
  } else {
    NET_LOGF(WARN, "ReactorConnection %lx: send error - %d:%s", Id(), written < 0 ? error : 0,
             written < 0 ? std::strerror(error) : "partial write");
  }
  AfterSend(sender_.EndDirect());
  return ok;
}

template <typename Stream>
void ReactorConnection<Stream>::DoSuspendReceive() {
  std::weak_ptr<ReactorConnection> weak = this->shared_from_this();
  ReactorLoop::Dispatch([weak] {
    if (auto self = weak.lock()) self->SetMask(ACE_Event_Handler::READ_MASK, false);
  });
}

template <typename Stream>
void ReactorConnection<Stream>::DoResumeReceive() {
  std::weak_ptr<ReactorConnection> weak = this->shared_from_this();
  ReactorLoop::Dispatch([weak] {
    if (auto self = weak.lock()) self->SetMask(ACE_Event_Handler::READ_MASK, true);
  });
}

// The close itself runs on the I/O thread, never beside a read; input that
// arrives before it runs is not delivered any more. Registration changes
// asked for on the I/O thread itself (inside a callback) take effect at once.
template <typename Stream>
void ReactorConnection<Stream>::DoClose() {
  closeRequested_ = true;
  std::weak_ptr<ReactorConnection> weak = this->shared_from_this();
  ReactorLoop::Dispatch([weak] {
    if (auto self = weak.lock()) self->CloseOnLoop(false);
  });
}

template <typename Stream>
int ReactorConnection<Stream>::DoGetAvailableBytes() {
  return stream_.AvailableBytes();
}

template class ReactorConnection<TCP_SockStream>;
template class ReactorConnection<TLS_SockStream>;

}  // namespace transport::detail
