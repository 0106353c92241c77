/*
 * IPv4 helpers: which local address and interface lead to a target, the host's name, a name's
 * first address, and a UDP socket bound to a given address. Addresses go in and out as dotted
 * text, converted by the two helpers at the top. The lookups answer failure with an empty
 * optional, the socket function with -1 and errno.
 */
#include "platform/NetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <variant>
#include <vector>

#include "platform/SystemFacts.h"
#include "platform/UniqueFd.h"

namespace plat::net {

namespace {

bool ParseDottedQuad(const std::string& text, in_addr& out) {
  // inet_aton would also take "10" or "10.1": only four parts count here.
  return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

std::optional<RouteChoice> LocalAddressToward(const std::string& target) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(9);
  if (!ParseDottedQuad(target, remote.sin_addr)) return std::nullopt;
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  // A UDP connect only picks the route and the source address.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
    return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  RouteChoice choice;
  choice.localAddr = Dotted(local.sin_addr);
  const auto listed = sys::Ipv4Interfaces();
  // When the listing holds something other than the vector, the search is skipped and the result
  // is empty, as for an address that isn't found.
  if (const auto* interfaces = std::get_if<std::vector<sys::Ipv4If>>(&listed)) {
    for (const sys::Ipv4If& entry : *interfaces) {
      if (entry.addr == choice.localAddr) {
        choice.ifIndex = entry.index;
        return choice;
      }
    }
  }
  // An address on no interface the list shows: no interface to name.
  return std::nullopt;
}

std::optional<std::string> HostName() {
  // One byte is held back from gethostname, so the zeroed last byte still ends a name that was cut
  // short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::optional<std::string> ResolveFirstIPv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  // The text is copied out before freeaddrinfo releases the list it is read from.
  const std::string address = Dotted(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  ::freeaddrinfo(found);
  return address;
}

// The caller owns the returned descriptor and must close it. Port 0 lets the kernel pick a free
// one.
int OpenBoundUdpSocket(const std::string& ipv4, uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (!ParseDottedQuad(ipv4, local.sin_addr)) {
    // inet_pton doesn't set errno for malformed text, so it is set here for the caller.
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // close may overwrite errno, so bind's error is kept and put back.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace plat::net
