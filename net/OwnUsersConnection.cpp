/*
 * Accepts a connection only if the socket at its other end belongs to this process's effective
 * user, and logs each refusal.
 */
#include "net/OwnUsersConnection.h"

#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "log/Log.h"
#include "net/IConnection.h"
#include "platform/TcpSocketOwner.h"

bool IsOwnUsersConnection(const IConnection& connection, bool unknownOwnerAccepted) {
  // The far end is the socket bound to our remote address.
  const ACE_INET_Addr& local = connection.GetLocalAddress();
  const ACE_INET_Addr& remote = connection.GetRemoteAddress();
  uid_t owner = 0;
  const bool found = plat::net::TcpSocketOwner(static_cast<const sockaddr*>(remote.get_addr()),
                                               static_cast<const sockaddr*>(local.get_addr()), &owner);
  // owner means something only when found is true; otherwise the caller's unknownOwnerAccepted
  // decides.
  if (found ? owner == ::geteuid() : unknownOwnerAccepted) return true;
  // The 8 extra characters leave room for brackets, a colon and a five-digit port.
  char peer[INET6_ADDRSTRLEN + 8] = "";
  remote.addr_to_string(peer, sizeof peer);
  if (found) {
    LogWarning("Refusing connection from %s: it belongs to uid %u, not to this user", peer,
               static_cast<unsigned>(owner));
  } else {
    LogWarning("Refusing connection from %s: its owner can not be found", peer);
  }
  return false;
}
