#pragma once
// The byte stream of a server connection: its socket, or, behind an https://
// proxy, the TLS session to the proxy over that socket, which then carries
// the CONNECT and the tunnel. An asio stream, so that the TLS session to the
// server runs on top of either. For the connection classes' sources only.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/detail/ProxyTls.h"

#include <memory>
#include <utility>

namespace norv::transport::impl {

class RouteStream {
 public:
  using ProxyTls = ::transport::detail::ProxyTlsStream;
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  explicit RouteStream(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Reads and writes go through tls from here on; null: the socket again.
  void UseProxyTls(std::unique_ptr<ProxyTls> tls) { tls_ = std::move(tls); }
  ProxyTls* proxy_tls() const { return tls_.get(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    return tls_ ? tls_->read_some(buffers, error) : socket_.read_some(buffers, error);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
    return tls_ ? tls_->write_some(buffers, error) : socket_.write_some(buffers, error);
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::unique_ptr<ProxyTls> tls_;
};

}  // namespace norv::transport::impl
