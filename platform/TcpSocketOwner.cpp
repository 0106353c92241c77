#include "platform/TcpSocketOwner.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace plat::net {

namespace {

// An endpoint in the IPv6 form the kernel's tables can be compared in: the
// address as four 32-bit words in memory order, and the port in host order.
struct Endpoint {
  std::uint32_t words[4] = {0, 0, 0, 0};
  unsigned port = 0;
  bool operator==(const Endpoint& o) const {
    return port == o.port && std::memcmp(words, o.words, sizeof words) == 0;
  }
};

void MapIpv4(std::uint32_t address, Endpoint& out) {
  out.words[0] = 0;
  out.words[1] = 0;
  out.words[2] = htonl(0xffffu);
  out.words[3] = address;
}

bool FromSockaddr(const sockaddr* address, Endpoint& out) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    MapIpv4(in.sin_addr.s_addr, out);
    out.port = ntohs(in.sin_port);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::memcpy(out.words, in6.sin6_addr.s6_addr, sizeof out.words);
    out.port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

bool HexWord(const std::string& text, std::size_t at, std::uint32_t& out) {
  if (at + 8 > text.size()) return false;
  char* end = nullptr;
  const std::string digits = text.substr(at, 8);
  const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
  if (end != digits.c_str() + 8) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel
// prints each 32-bit word of the address as a number, so parsing it back on
// the same machine gives the word as it lies in memory.
bool FromTable(const std::string& text, bool ipv6, Endpoint& out) {
  const std::size_t colon = text.find(':');
  const std::size_t addressDigits = ipv6 ? 32 : 8;
  if (colon != addressDigits || text.size() != colon + 5) return false;
  if (ipv6) {
    for (int i = 0; i < 4; ++i) {
      if (!HexWord(text, static_cast<std::size_t>(i) * 8, out.words[i])) return false;
    }
  } else {
    std::uint32_t address;
    if (!HexWord(text, 0, address)) return false;
    MapIpv4(address, out);
  }
  char* end = nullptr;
  const std::string port = text.substr(colon + 1);
  out.port = static_cast<unsigned>(std::strtoul(port.c_str(), &end, 16));
  return end == port.c_str() + 4;
}

bool FindIn(const char* table, bool ipv6, const Endpoint& local, const Endpoint& remote, uid_t* uid) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localText, remoteText, state, queues, timer, retransmits;
    unsigned long owner = 0;
    if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> owner)) continue;
    Endpoint l, r;
    if (!FromTable(localText, ipv6, l) || !FromTable(remoteText, ipv6, r)) continue;
    if (l == local && r == remote) {
      *uid = static_cast<uid_t>(owner);
      return true;
    }
  }
  return false;
}

}  // namespace

bool TcpSocketOwner(const sockaddr* local, const sockaddr* remote, uid_t* uid) {
  Endpoint l, r;
  if (uid == nullptr || !FromSockaddr(local, l) || !FromSockaddr(remote, r)) return false;
  return FindIn("/proc/net/tcp", false, l, r, uid) || FindIn("/proc/net/tcp6", true, l, r, uid);
}

bool TcpPeerOwner(int fd, uid_t* uid) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localLength = sizeof local;
  socklen_t remoteLength = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
    return false;
  }
  // The far end is the socket bound to our remote address.
  return TcpSocketOwner(reinterpret_cast<const sockaddr*>(&remote), reinterpret_cast<const sockaddr*>(&local), uid);
}

}  // namespace plat::net
