#pragma once
// The TLS stream of a TLS connection, for the connection classes' sources.

#include <boost/asio/ssl.hpp>

#include "transport/SSLConnectionImpl.h"
#include "transport/detail/SocketIo.h"

namespace norv::transport::impl {

struct SSLConnectionImpl::Tls {
  Tls(boost::asio::ip::tcp::socket& socket, boost::asio::ssl::context& context) : stream(socket, context) {}
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream;
};

}  // namespace norv::transport::impl
