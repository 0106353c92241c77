#pragma once
// IPv4 addresses of this machine and UDP ports on them. Any thread may call
// these; none keeps state.

#include <cstdint>
#include <optional>
#include <string>

namespace plat::net {

// The local address the kernel would send from toward a dotted-quad target,
// and the index of the interface that carries it. Nothing is sent.
struct RouteChoice {
  std::string localAddr;
  unsigned ifIndex = 0;
};
// Empty when target is not a dotted quad or no route leads there.
std::optional<RouteChoice> LocalAddressToward(const std::string& target);

// This machine's host name; empty when it can't be read.
std::optional<std::string> HostName();
// The first IPv4 address the resolver gives for name, dotted.
std::optional<std::string> ResolveFirstIPv4(const std::string& name);

// A UDP socket bound to the dotted-quad address and port; -1 with errno set
// when it can't be made or bound. The caller closes it.
int OpenBoundUdpSocket(const std::string& ipv4, uint16_t port);

}  // namespace plat::net
