#pragma once
// The asio side of a socket connection, shared by the connection classes'
// sources only (public headers stay free of asio).

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "transport/Buffer.h"
#include "transport/ConstBuffer.h"
#include "transport/SocketConnectionImpl.h"
#include "transport/detail/RouteStream.h"

namespace norv::transport::impl {

struct SocketConnectionImpl::Io {
  explicit Io(boost::asio::io_context& io) : socket(io), stream(socket) {}
  boost::asio::ip::tcp::socket socket;
  // What reads and writes go through: the socket, or the TLS to a proxy.
  RouteStream stream;
};

struct SocketConnectionImpl::Handlers {
  static void Connect2(const std::shared_ptr<SocketConnectionImpl>& self, const boost::system::error_code& error,
                       const boost::asio::ip::tcp::resolver::results_type& results, const ConnectCallback& callback);
  static void OnConnected(const std::shared_ptr<SocketConnectionImpl>& self, const boost::system::error_code& error,
                          const ConnectCallback& callback);
  static bool DoIpAuth(SocketConnectionImpl& self, const boost::asio::ip::address& address, unsigned short port);
  static void WriteHandler(const std::shared_ptr<SocketConnectionImpl>& self, const boost::system::error_code& error,
                           std::size_t written, const WriteCallback& callback, const ConstBuffer& buffer);
  static void ReadHandler(const std::shared_ptr<SocketConnectionImpl>& self, const boost::system::error_code& error,
                          std::size_t read, const ReadCallback& callback, const Buffer& buffer);
};

// "<category>:<number>", as error codes appear in log lines.
std::string ErrorCodeText(const boost::system::error_code& error);

}  // namespace norv::transport::impl
