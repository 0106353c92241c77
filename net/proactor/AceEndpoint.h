#pragma once
// An ACE address as an asio endpoint, taken from the socket address itself:
// the IPv4 reading of an IPv6 address is 0, the any address, which would
// connect to this host or listen on every interface instead.

#include <ace/INET_Addr.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>

namespace transport::detail {

inline boost::asio::ip::tcp::endpoint AceEndpoint(const ACE_INET_Addr& address) {
  boost::asio::ip::tcp::endpoint endpoint;
  const auto size = static_cast<std::size_t>(address.get_size());
  if (size <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), address.get_addr(), size);
    endpoint.resize(size);
  }
  return endpoint;
}

}  // namespace transport::detail
