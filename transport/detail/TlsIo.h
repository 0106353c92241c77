#pragma once
// The TLS stream of a TLS connection, for the connection classes' sources.

#include <boost/asio/ssl.hpp>

#include "transport/SSLConnectionImpl.h"
#include "transport/detail/SocketIo.h"

namespace norv::transport::impl {

struct SSLConnectionImpl::Tls {
  Tls(RouteStream& route, boost::asio::ssl::context& context) : stream(route, context) {}
  boost::asio::ssl::stream<RouteStream&> stream;
};

}  // namespace norv::transport::impl
