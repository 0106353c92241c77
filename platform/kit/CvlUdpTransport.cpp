/*
 * Sends and receives datagrams on nonblocking sockets, behind function tables reached through the
 * face that begins each struct. A transport creates sockets, Listen puts a socket's descriptor on
 * the loop, and OnReadable then turns incoming datagrams into handler calls. A connection is only
 * a stored peer address plus a pointer to its socket, so sends by connection and sends by address
 * both end in SendMessage on the same descriptor. Those plain pointers set the teardown order:
 * connections first, then their socket, then the transport.
 */
#include "platform/kit/CvlUdpTransport.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"

namespace {

struct UdpTransport {
  // Must stay the first member: the functions below cast a CvlTransport pointer straight to
  // UdpTransport. The same holds for the face of sockets and connections.
  CvlTransport face;
  CvlSocketTimerLoop* loop;
  CvlAllocator* allocator;
};

struct UdpSocket {
  CvlSocket face;
  UdpTransport* transport;
  int fd;
  // NULL while not listening; Listen and StopListening use it as their state flag.
  CvlWatch* watch;
  CvlConnectionHandler handler;
};

// A destination: sends go there as datagrams.
struct UdpConnection {
  CvlConnection face;
  UdpSocket* socket;
  // A copy made at creation, so the caller's destination object need not outlive the call.
  sockaddr_storage peer;
  socklen_t peerLength;
  void* user;
};

// Declared early because the create functions take the tables' addresses, while the tables in turn
// name those functions.
extern const CvlTransportOps kTransportOps;
extern const CvlSocketOps kSocketOps;
extern const CvlConnectionOps kConnectionOps;

void OnReadable(CvlWatch*, uint32_t, void* user) {
  auto* s = static_cast<UdpSocket*>(user);
  // Larger than the 65535 bytes a UDP length field can state, so a datagram is not cut short.
  uint8_t buffer[65536];
  // At most 64 receives per wakeup, so one busy socket cannot hold the loop thread indefinitely.
  // An interrupted call uses up a round as well.
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(s->fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    // An empty queue ends the drain here, as does any error other than EINTR. Zero is no end
    // marker: it is an empty datagram and is passed on with count 0.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Without a callback the datagram has still been read, so it is dropped and does not stay
    // queued.
    if (!s->handler.datagram) continue;
    CvlTransportAddress sender;
    CvlTransportAddressConstructFromSockaddr(&sender, &s->transport->face, reinterpret_cast<sockaddr*>(&from),
                                             s->transport->allocator);
    // The bytes and the sender are good only during this call: the next round overwrites the
    // buffer, and the sender is destructed right after.
    s->handler.datagram(&s->face, buffer, static_cast<size_t>(n), &sender, s->handler.context);
    CvlTransportAddressDestruct(&sender);
  }
}

CvlSocket* CreateSocket(CvlTransport* transport, const CvlTransportAddress* local) {
  auto* t = reinterpret_cast<UdpTransport*>(transport);
  // The local address decides the family: "[::1]:5000" gives a bound IPv6 socket, while no IP part
  // gives an unbound IPv4 one.
  const int family = local && CvlTransportAddressHasIp(local) ? local->address.ss_family : AF_INET;
  const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (local && CvlTransportAddressHasIp(local) &&
      bind(fd, reinterpret_cast<const sockaddr*>(&local->address), CvlTransportAddressLength(local)) != 0) {
    close(fd);
    return nullptr;
  }
  auto* s = static_cast<UdpSocket*>(CvlAlloc(t->allocator, sizeof(UdpSocket)));
  if (!s) {
    close(fd);
    return nullptr;
  }
  *s = UdpSocket{{&kSocketOps}, t, fd, nullptr, {}};
  return &s->face;
}

void StopListening(CvlSocket* socket) {
  auto* s = reinterpret_cast<UdpSocket*>(socket);
  // Clearing the watch makes a repeated stop harmless and lets Listen register again.
  if (s->watch) CvlSocketTimerLoopUnwatch(s->watch);
  s->watch = nullptr;
}

void DestroySocket(CvlTransport* transport, CvlSocket* socket) {
  auto* s = reinterpret_cast<UdpSocket*>(socket);
  // Unwatch before close, so the loop does not keep a descriptor number that the system may hand
  // out again.
  StopListening(socket);
  close(s->fd);
  CvlFree(reinterpret_cast<UdpTransport*>(transport)->allocator, s, sizeof(UdpSocket));
}

bool Listen(CvlSocket* socket, const CvlConnectionHandler* handler) {
  auto* s = reinterpret_cast<UdpSocket*>(socket);
  s->handler = *handler;
  // Listening again only swaps the handler; the existing watch already points at this socket.
  if (s->watch) return true;
  s->watch = CvlSocketTimerLoopWatch(s->transport->loop, s->fd, EPOLLIN, OnReadable, s);
  return s->watch != nullptr;
}

CvlConnection* CreateConnection(CvlSocket* socket, const CvlTransportAddress* destination, void* user, int* status) {
  auto* s = reinterpret_cast<UdpSocket*>(socket);
  *status = CVL_CONNECTION_CLOSED;
  // No packet is exchanged here. The status stays closed until both the address check and the
  // allocation have succeeded.
  if (!CvlTransportAddressHasIp(destination)) return nullptr;
  auto* c = static_cast<UdpConnection*>(CvlAlloc(s->transport->allocator, sizeof(UdpConnection)));
  if (!c) return nullptr;
  *c = UdpConnection{{&kConnectionOps}, s, destination->address, CvlTransportAddressLength(destination), user};
  *status = CVL_CONNECTION_CONNECTED;
  return &c->face;
}

void DestroyConnection(CvlSocket* socket, CvlConnection* connection) {
  CvlFree(reinterpret_cast<UdpSocket*>(socket)->transport->allocator, connection, sizeof(UdpConnection));
}

bool LocalAddress(CvlSocket* socket, CvlTransportAddress* out) {
  auto* s = reinterpret_cast<UdpSocket*>(socket);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Asks the kernel, so a socket bound to port 0 reports the port it was really given.
  if (getsockname(s->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  CvlTransportAddressConstructFromSockaddr(out, &s->transport->face, reinterpret_cast<sockaddr*>(&address),
                                           s->transport->allocator);
  return true;
}

bool SendMessage(int fd, const sockaddr_storage& to, socklen_t length, const CvlBuffer* buffers, size_t count) {
  iovec iov[64];
  // All pieces leave as one datagram, so a list too long for the array is refused, not split.
  if (count > 64) return false;
  for (size_t i = 0; i < count; ++i) iov[i] = {const_cast<void*>(buffers[i].data), buffers[i].length};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_storage*>(&to);
  message.msg_namelen = length;
  message.msg_iov = iov;
  message.msg_iovlen = count;
  ssize_t sent;
  do {
    // A full send buffer makes this fail at once instead of blocking; only an interrupted call is
    // tried again.
    sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent >= 0;
}

bool SendTo(CvlSocket* socket, const void* bytes, size_t count, const CvlTransportAddress* to) {
  auto* s = reinterpret_cast<UdpSocket*>(socket);
  const CvlBuffer one = {bytes, count};
  return CvlTransportAddressHasIp(to) && SendMessage(s->fd, to->address, CvlTransportAddressLength(to), &one, 1);
}

// With no handshake there is no other state to report, and Close has nothing to undo;
// DestroyConnection frees the memory.
int State(CvlConnection*) { return CVL_CONNECTION_CONNECTED; }
void Close(CvlConnection*) {}

bool SendV(CvlConnection* connection, const CvlBuffer* buffers, size_t count) {
  auto* c = reinterpret_cast<UdpConnection*>(connection);
  return SendMessage(c->socket->fd, c->peer, c->peerLength, buffers, count);
}

bool Send(CvlConnection* connection, const void* bytes, size_t count) {
  const CvlBuffer one = {bytes, count};
  return SendV(connection, &one, 1);
}

bool RemoteAddress(CvlConnection* connection, CvlTransportAddress* out) {
  auto* c = reinterpret_cast<UdpConnection*>(connection);
  CvlTransportAddressConstructFromSockaddr(out, &c->socket->transport->face, reinterpret_cast<sockaddr*>(&c->peer),
                                           c->socket->transport->allocator);
  return true;
}

const CvlTransportOps kTransportOps = {"UDP", false, true, CreateSocket, DestroySocket, nullptr, nullptr, nullptr};
const CvlSocketOps kSocketOps = {Listen, StopListening, CreateConnection, DestroyConnection, LocalAddress, SendTo, {}};
const CvlConnectionOps kConnectionOps = {State, Close, Send, SendV, RemoteAddress, {}};

}  // namespace

CvlTransport* CvlUdpTransportCreate(CvlSocketTimerLoop* loop, CvlAllocator* allocator) {
  // The resolved allocator is stored, because sockets, connections and the final destroy must use
  // the same one.
  if (!allocator) allocator = CvlAllocatorDefault();
  auto* t = static_cast<UdpTransport*>(CvlAlloc(allocator, sizeof(UdpTransport)));
  if (!t) return nullptr;
  *t = UdpTransport{{&kTransportOps}, loop, allocator};
  return &t->face;
}

void CvlUdpTransportDestroy(CvlTransport* transport) {
  auto* t = reinterpret_cast<UdpTransport*>(transport);
  CvlFree(t->allocator, t, sizeof(UdpTransport));
}
