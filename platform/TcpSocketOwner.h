#pragma once
// Who owns a TCP socket on this machine, as /proc/net/tcp and tcp6 list it.
// Loopback servers use it to learn which user is at the other end of an
// accepted connection. Any thread may call it.

#include <sys/socket.h>
#include <sys/types.h>

namespace plat::net {

// The uid of the TCP socket bound to `local` and connected to `remote`
// (IPv4 or IPv6; an IPv4 address also matches its v4-mapped IPv6 form).
// For a connection accepted here, pass its remote address as `local` and
// its local address as `remote`: the result is the connecting socket's
// owner. False when no such socket is listed (already gone, another network
// namespace, unreadable /proc) or an address is neither IPv4 nor IPv6.
bool TcpSocketOwner(const sockaddr* local, const sockaddr* remote, uid_t* uid);

// The uid of the socket at the other end of the connected TCP socket fd, as
// above; false when it cannot be found.
bool TcpPeerOwner(int fd, uid_t* uid);

}  // namespace plat::net
