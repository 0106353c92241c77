/*
 * Implements the kit's transport interface over non-blocking TCP sockets driven by the
 * Sockets/Timers loop. A socket either listens and accepts connections or only serves as the
 * origin of outgoing ones, and its handler receives the events of both kinds. Sending tries the
 * descriptor at once and queues what it does not take; the loop flushes the queue when the
 * descriptor becomes writable. The mutex of a connection guards its state and queue and is
 * released before the handler is called, so a handler may send, close or destroy from inside a
 * callback.
 */
#include "platform/kit/CvlTcpTransport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTimer.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"

namespace {

// The face must stay the first member here and in the two structs below: the interface passes
// pointers to the face, and the functions cast them back to the whole record.
struct TcpTransport {
  CvlTransport face;
  CvlSocketTimerLoop* loop;
  CvlAllocator* allocator;
};

struct TcpSocket {
  CvlSocket face;
  TcpTransport* transport;
  int fd;  // listening descriptor, -1 for a socket that only connects out
  CvlWatch* watch;
  CvlConnectionHandler handler;
  bool hasHandler;
  // Out of descriptors or memory the waiting connection keeps the listener readable:
  // it is not watched until this timer resumes it, or the loop would turn on
  // it for as long as the shortage lasts.
  CvlTimer* resume;
  bool shortageLogged;  // cleared by the next accept
  // Guards watch against resume's callback, which may run while another
  // thread stops listening.
  std::mutex mutex;
};

struct TcpConnection {
  CvlConnection face;
  TcpSocket* socket;
  int fd;
  CvlWatch* watch;
  void* user;
  std::mutex mutex;  // guards state, pending, wantWrite
  int state;
  std::string pending;  // bytes the socket has not taken yet
  bool wantWrite;
  bool* destroyedFlag;  // set while the loop delivers to this connection
};

// Declared ahead because the creating functions store their addresses, while the tables need those
// functions and so stand at the end.
extern const CvlTransportOps kTransportOps;
extern const CvlSocketOps kSocketOps;
extern const CvlConnectionOps kConnectionOps;

constexpr uint32_t kRead = EPOLLIN | EPOLLRDHUP;
constexpr int64_t kAcceptPauseNs = 100 * 1000000LL;

// Asks for write readiness while bytes wait (under the connection's mutex).
void WantWrite(TcpConnection* c, bool want) {
  // An unchanged wish costs no system call. Before the watch is stored there is nothing to modify.
  if (want == c->wantWrite || !c->watch) return;
  c->wantWrite = want;
  CvlSocketTimerLoopModify(c->watch, kRead | (want ? static_cast<uint32_t>(EPOLLOUT) : 0u));
}

// Writes what waits; false when the connection broke.
bool Flush(TcpConnection* c) {
  while (!c->pending.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the peer has ended into an error code; without it
    // the process would get SIGPIPE.
    const ssize_t n = ::send(c->fd, c->pending.data(), c->pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    // A send may take less than offered: of 10 waiting bytes it may take 4, and the next turn
    // offers the other 6.
    c->pending.erase(0, static_cast<size_t>(n));
  }
  WantWrite(c, !c->pending.empty());
  return true;
}

// Ends the connection once: no more events, state 0.
bool MarkClosed(TcpConnection* c) {
  std::lock_guard<std::mutex> lock(c->mutex);
  // Whoever closes first gets true, so either the closed callback or the shutdown in Close
  // follows, not both.
  if (c->state == CVL_CONNECTION_CLOSED) return false;
  c->state = CVL_CONNECTION_CLOSED;
  if (c->watch) CvlSocketTimerLoopModify(c->watch, 0);
  return true;
}

// Runs one callback of the user's handler; false when the user destroyed
// the connection from inside it (it is gone then).
template <typename Call>
bool Deliver(TcpConnection* c, Call call) {
  // The flag lives on this stack frame because the connection may be freed during the call.
  // DestroyConnection sets it through destroyedFlag, and after that c must not be touched.
  bool destroyed = false;
  c->destroyedFlag = &destroyed;
  call(c->socket->handler);
  if (destroyed) return false;
  c->destroyedFlag = nullptr;
  return true;
}

void OnConnectionEvent(CvlWatch*, uint32_t events, void* user) {
  auto* c = static_cast<TcpConnection*>(user);
  if (!c->socket->hasHandler) return;
  int state;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    state = c->state;
  }
  if (state == CVL_CONNECTION_CONNECTING) {
    // Until the connect finishes, only writability, an error or a hang-up tells anything.
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int error = 0;
    socklen_t length = sizeof error;
    // A non-blocking connect leaves its result in SO_ERROR: 0 means connected, anything else is
    // the reason it failed.
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &length);
    bool ok = error == 0;
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      c->state = ok ? CVL_CONNECTION_CONNECTED : CVL_CONNECTION_CLOSED;
      // With wantWrite set, a Flush that empties the queue sees a change and switches the watch
      // from EPOLLOUT to reading.
      c->wantWrite = true;  // the watch is set again below
      if (ok) {
        // Sends what was queued while the connection was still being set up.
        ok = Flush(c);
      } else {
        CvlSocketTimerLoopModify(c->watch, 0);
      }
    }
    // Called without the mutex, as the handler may call Send or State, which take it. The
    // connection may be gone afterwards, so nothing uses c after this.
    Deliver(c, [&](const CvlConnectionHandler& h) {
      if (h.connectComplete) h.connectComplete(&c->face, c->user, ok, h.context);
    });
    return;
  }
  if (state != CVL_CONNECTION_CONNECTED) return;
  if (events & EPOLLOUT) {
    std::lock_guard<std::mutex> lock(c->mutex);
    // A failed write is handled as an error event, so the connection ends through the common path
    // below.
    if (!Flush(c)) events |= EPOLLERR;
  }
  bool ended = (events & EPOLLERR) != 0;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
    uint8_t buffer[65536];
    // A bounded number of reads per event keeps the other sockets served.
    for (int round = 0; round < 16; ++round) {
      const ssize_t n = ::recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        // False means that the handler destroyed the connection: c and its descriptor are gone,
        // and the function must leave at once.
        if (!Deliver(c, [&](const CvlConnectionHandler& h) {
              if (h.data) h.data(&c->face, c->user, buffer, static_cast<size_t>(n), false, h.context);
            })) {
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;  // orderly end or error
      break;
    }
  }
  // When the owner has already called Close, perhaps from the data callback, MarkClosed gives
  // false and no closed callback follows.
  if (ended && MarkClosed(c)) {
    Deliver(c, [&](const CvlConnectionHandler& h) {
      if (h.closed) h.closed(&c->face, c->user, h.context);
    });
  }
}

TcpConnection* NewConnection(TcpSocket* s, int fd, int state, void* user) {
  void* memory = CvlAlloc(s->transport->allocator, sizeof(TcpConnection));
  if (!memory) return nullptr;
  // The mutex and the string need their constructors run, so plain allocated memory is not enough;
  // FreeConnection calls the destructor in turn.
  auto* c = new (memory) TcpConnection;
  c->face.ops = &kConnectionOps;
  c->socket = s;
  c->fd = fd;
  c->watch = nullptr;
  c->user = user;
  c->state = state;
  c->wantWrite = false;
  c->destroyedFlag = nullptr;
  return c;
}

void FreeConnection(TcpConnection* c) {
  // Fetched first, because the path to the allocator leads through the record about to be
  // destroyed.
  CvlAllocator* allocator = c->socket->transport->allocator;
  c->~TcpConnection();
  CvlFree(allocator, c, sizeof(TcpConnection));
}

bool StartWatching(TcpConnection* c, uint32_t events) {
  // The loop may report the first event before this returns.
  std::lock_guard<std::mutex> lock(c->mutex);
  c->wantWrite = (events & EPOLLOUT) != 0;
  c->watch = CvlSocketTimerLoopWatch(c->socket->transport->loop, c->fd, events, OnConnectionEvent, c);
  return c->watch != nullptr;
}

void OnResume(CvlTimer*, void* user) {
  auto* s = static_cast<TcpSocket*>(user);
  std::lock_guard<std::mutex> lock(s->mutex);
  // StopListening clears watch under this mutex, so a late resume finds null and leaves the
  // listener alone.
  if (s->watch) CvlSocketTimerLoopModify(s->watch, EPOLLIN);
}

// The warning appears once per shortage, as the flag is cleared by the next successful accept. The
// watch is silenced only if the timer has started, since otherwise nothing would turn it on again.
void PauseAccepting(TcpSocket* s, CvlWatch* watch, int error) {
  if (!s->shortageLogged) {
    CvlLogFormat(CvlLogKitCategory(), CVL_LOG_WARNING,
                 "TCP socket cannot accept: %s; trying again every %d ms", std::strerror(error),
                 static_cast<int>(kAcceptPauseNs / 1000000));
    s->shortageLogged = true;
  }
  // No resume (listening stopped from a callback): nothing to pause.
  if (s->resume && CvlTimerStartAfter(s->resume, kAcceptPauseNs)) CvlSocketTimerLoopModify(watch, 0);
}

void OnListenEvent(CvlWatch* watch, uint32_t, void* user) {
  auto* s = static_cast<TcpSocket*>(user);
  // A bounded number of accepts per event: peers that keep connecting would
  // otherwise keep the loop's timers and other sockets waiting for ever. The
  // listener stays readable, so the rest come on the next round.
  for (int round = 0; round < 16; ++round) {
    // Accepted descriptors do not inherit the non-blocking flag from the listener on Linux, so it
    // is asked for here.
    const int fd = accept4(s->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // The connection ended before it was accepted, or a signal came in between; the next one may
      // be fine.
      if (error == EINTR || error == ECONNABORTED) continue;
      // Out of descriptors or memory the connection stays pending.
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        PauseAccepting(s, watch, error);
      }
      return;  // EAGAIN: the rest waits for the next event
    }
    s->shortageLogged = false;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    TcpConnection* c = NewConnection(s, fd, CVL_CONNECTION_CONNECTED, nullptr);
    if (!c) {
      close(fd);
      continue;
    }
    // The handler answers with the user data for the new connection. Null, or having no accepted
    // callback, refuses it, and the connection is closed below.
    void* userData = s->handler.accepted ? s->handler.accepted(&s->face, &c->face, &s->transport->face, s->handler.context)
                                         : nullptr;
    if (!userData || !StartWatching(c, kRead)) {
      close(fd);
      FreeConnection(c);
      continue;
    }
    // Set in time although the watch already exists: this runs on the loop thread, so the
    // connection's first event cannot be delivered before this function returns.
    c->user = userData;
  }
}

bool Bindable(const CvlTransportAddress* local) {
  return local && CvlTransportAddressHasIp(local) && local->type != kCvlAddressOutgoingOnly;
}

CvlSocket* CreateSocket(CvlTransport* transport, const CvlTransportAddress* local) {
  auto* t = reinterpret_cast<TcpTransport*>(transport);
  int fd = -1;
  // Without a usable local address the socket gets no descriptor and serves outgoing connections
  // only.
  if (Bindable(local)) {
    fd = socket(local->address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int one = 1;
    // Allows binding the port again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local->address), CvlTransportAddressLength(local)) != 0 ||
        listen(fd, 128) != 0) {
      CvlLogFormat(CvlLogKitCategory(), CVL_LOG_ERROR, "TCP socket cannot listen: %s", std::strerror(errno));
      close(fd);
      return nullptr;
    }
  }
  void* memory = CvlAlloc(t->allocator, sizeof(TcpSocket));
  if (!memory) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  auto* s = new (memory) TcpSocket{{&kSocketOps}, t, fd, nullptr, {}, false, nullptr, false, {}};
  return &s->face;
}

void StopListening(CvlSocket* socket) {
  auto* s = reinterpret_cast<TcpSocket*>(socket);
  CvlWatch* watch;
  {
    // The watch is taken out under the mutex but removed after it is released. From here on
    // OnResume finds no watch to turn on again.
    std::lock_guard<std::mutex> lock(s->mutex);
    watch = s->watch;
    s->watch = nullptr;
  }
  if (watch) CvlSocketTimerLoopUnwatch(watch);
  // Only now: the listener's callback may start it until the unwatch.
  CvlTimerDestroy(s->resume);
  s->resume = nullptr;
}

void DestroySocket(CvlTransport* transport, CvlSocket* socket) {
  auto* s = reinterpret_cast<TcpSocket*>(socket);
  StopListening(socket);
  // Closed after StopListening, so the descriptor is still valid when its watch is taken out of
  // epoll.
  if (s->fd >= 0) close(s->fd);
  s->~TcpSocket();
  CvlFree(reinterpret_cast<TcpTransport*>(transport)->allocator, s, sizeof(TcpSocket));
}

bool Listen(CvlSocket* socket, const CvlConnectionHandler* handler) {
  auto* s = reinterpret_cast<TcpSocket*>(socket);
  s->handler = *handler;
  s->hasHandler = true;
  // A socket without a descriptor needs just the handler, which its outgoing connections use. A
  // socket already listening takes the new handler and keeps its watch.
  if (s->fd < 0 || s->watch) return true;
  // Created before the watch, because the first listen event may already need it to pause.
  s->resume = CvlTimerCreate(s->transport->loop, OnResume, s, s->transport->allocator);
  if (!s->resume) return false;
  {
    // Held from the start: the first pause may end before the watch is stored.
    std::lock_guard<std::mutex> lock(s->mutex);
    s->watch = CvlSocketTimerLoopWatch(s->transport->loop, s->fd, EPOLLIN, OnListenEvent, s);
  }
  if (s->watch) return true;
  // Without a watch the timer has no use; dropping it puts the socket back as it was, so Listen
  // can be tried again.
  CvlTimerDestroy(s->resume);
  s->resume = nullptr;
  return false;
}

CvlConnection* CreateConnection(CvlSocket* socket, const CvlTransportAddress* destination, void* user, int* status) {
  auto* s = reinterpret_cast<TcpSocket*>(socket);
  *status = CVL_CONNECTION_CLOSED;
  if (!CvlTransportAddressHasIp(destination)) return nullptr;
  const int fd = ::socket(destination->address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int state = CVL_CONNECTION_CONNECTED;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&destination->address), CvlTransportAddressLength(destination)) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome arrives later as an
    // event. Other errors end the attempt here.
    if (errno != EINPROGRESS) {
      close(fd);
      return nullptr;
    }
    state = CVL_CONNECTION_CONNECTING;
  }
  TcpConnection* c = NewConnection(s, fd, state, user);
  // While connecting, writability signals the outcome, so only EPOLLOUT is watched. A connection
  // made at once starts with reading.
  if (!c || !StartWatching(c, state == CVL_CONNECTION_CONNECTING ? EPOLLOUT : kRead)) {
    if (c) FreeConnection(c);
    close(fd);
    return nullptr;
  }
  *status = state;
  return &c->face;
}

void DestroyConnection(CvlSocket*, CvlConnection* connection) {
  auto* c = reinterpret_cast<TcpConnection*>(connection);
  // From inside its own callback the delivery ends when the callback returns;
  // from another thread the unwatch waits for a running callback.
  if (CvlSocketTimerLoopIsLoopThread(c->socket->transport->loop) && c->destroyedFlag) *c->destroyedFlag = true;
  // Comes before the close and the free: on return no other thread is inside the connection's
  // callback, and the descriptor has left the wait set while still valid. From inside its own
  // callback, the watch itself is freed later by the loop.
  if (c->watch) CvlSocketTimerLoopUnwatch(c->watch);
  close(c->fd);
  FreeConnection(c);
}

bool LocalAddress(CvlSocket* socket, CvlTransportAddress* out) {
  auto* s = reinterpret_cast<TcpSocket*>(socket);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (s->fd < 0 || getsockname(s->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  CvlTransportAddressConstructFromSockaddr(out, &s->transport->face, reinterpret_cast<sockaddr*>(&address),
                                           s->transport->allocator);
  return true;
}

int State(CvlConnection* connection) {
  auto* c = reinterpret_cast<TcpConnection*>(connection);
  std::lock_guard<std::mutex> lock(c->mutex);
  return c->state;
}

void Close(CvlConnection* connection) {
  auto* c = reinterpret_cast<TcpConnection*>(connection);
  // Shutdown ends the traffic but keeps the descriptor, which stays reserved until
  // DestroyConnection closes it. A second Close does nothing.
  if (MarkClosed(c)) shutdown(c->fd, SHUT_RDWR);
}

bool SendV(CvlConnection* connection, const CvlBuffer* buffers, size_t count) {
  auto* c = reinterpret_cast<TcpConnection*>(connection);
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->state == CVL_CONNECTION_CLOSED) return false;
  size_t skip = 0;  // bytes the socket took at once
  // Direct sending is allowed only when nothing waits; otherwise the new bytes would overtake the
  // queued ones. While connecting, everything goes into the queue.
  if (c->state == CVL_CONNECTION_CONNECTED && c->pending.empty()) {
    iovec iov[64];
    // One call passes at most 64 buffers. Any beyond that are queued by the loop below, in order.
    const size_t n = count < 64 ? count : 64;
    for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<void*>(buffers[i].data), buffers[i].length};
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = n;
    ssize_t sent;
    do {
      sent = sendmsg(c->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // A full socket buffer is no failure: skip stays 0 and all the bytes are queued.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    skip = sent > 0 ? static_cast<size_t>(sent) : 0;
  }
  try {
    for (size_t i = 0; i < count; ++i) {
      const size_t length = buffers[i].length;
      // With buffers of 10 and 20 bytes and 15 sent, the first is passed over and leaves skip at
      // 5, so the last 15 bytes of the second are queued and skip becomes 0.
      if (skip >= length) {
        skip -= length;
        continue;
      }
      c->pending.append(static_cast<const char*>(buffers[i].data) + skip, length - skip);
      skip = 0;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // While connecting, the watch already asks for EPOLLOUT, and the completion event flushes the
  // queue.
  if (c->state == CVL_CONNECTION_CONNECTED) WantWrite(c, !c->pending.empty());
  return true;
}

bool Send(CvlConnection* connection, const void* bytes, size_t count) {
  const CvlBuffer one = {bytes, count};
  return SendV(connection, &one, 1);
}

bool RemoteAddress(CvlConnection* connection, CvlTransportAddress* out) {
  auto* c = reinterpret_cast<TcpConnection*>(connection);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(c->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  CvlTransportAddressConstructFromSockaddr(out, &c->socket->transport->face, reinterpret_cast<sockaddr*>(&address),
                                           c->socket->transport->allocator);
  return true;
}

bool NoDelay(CvlConnection* connection, void* value, size_t size) {
  if (size != sizeof(int)) return false;
  auto* c = reinterpret_cast<TcpConnection*>(connection);
  // Any non-zero value becomes 1, so the option is plainly on or off.
  const int on = *static_cast<const int*>(value) != 0;
  return setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

const CvlTransportOps kTransportOps = {"TCP", true, false, CreateSocket, DestroySocket, nullptr, nullptr, nullptr};
const CvlSocketOps kSocketOps = {Listen, StopListening, CreateConnection, DestroyConnection, LocalAddress, nullptr, {}};
const CvlConnectionOps kConnectionOps = {State, Close, Send, SendV, RemoteAddress, {NoDelay}};

}  // namespace

CvlTransport* CvlTcpTransportCreate(CvlSocketTimerLoop* loop, CvlAllocator* allocator) {
  if (!allocator) allocator = CvlAllocatorDefault();
  auto* t = static_cast<TcpTransport*>(CvlAlloc(allocator, sizeof(TcpTransport)));
  if (!t) return nullptr;
  *t = TcpTransport{{&kTransportOps}, loop, allocator};
  return &t->face;
}

// Sockets and connections reach the loop and the allocator through this record, so they must be
// destroyed before it.
void CvlTcpTransportDestroy(CvlTransport* transport) {
  auto* t = reinterpret_cast<TcpTransport*>(transport);
  CvlFree(t->allocator, t, sizeof(TcpTransport));
}
