#pragma once
// Opens an HTTP CONNECT tunnel on a connection's socket: looks the proxy up,
// connects, runs TLS to an https:// proxy (its certificate verified for its
// name; a failure ends the attempt, never plain text instead), sends the
// CONNECT request and answers the proxy's
// authentication challenges (on the same socket, or once on a new connection
// when the proxy closes), until the tunnel stands or the attempt fails. The
// handler is called exactly once: true when the socket carries the tunnel,
// with the tunnel's first bytes when the proxy's reply brought some along.
//
// Threads: runs on the thread of the socket's io_context. Its creator keeps
// no reference: each pending step holds one. Once isClosed answers true (the
// owning connection was closed, e.g. by its connect deadline) every step
// ends with false instead of going on, so a closed socket is never opened
// again.

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "transport/ProxyConnectSettings.h"

namespace proxy_connect {
class context;
}

namespace norv::transport::impl {
class RouteStream;
}

namespace norv::transport::proxy {

class ProxyConnect : public std::enable_shared_from_this<ProxyConnect> {
 public:
  using Handler = std::function<void(bool ok, const std::string& tunnelBytes)>;

  // stream (the socket, and the TLS to the proxy once made) must outlive
  // the steps (the handler keeps its owner alive); io is the socket's
  // context, where the proxy's looked-up address is delivered.
  ProxyConnect(std::shared_ptr<boost::asio::io_context> io, impl::RouteStream& stream,
               const ProxyConnectSettings& settings, Handler handler, std::function<bool()> isClosed);
  virtual ~ProxyConnect();

  void Start();

 private:
  void create_proxy_connect_context();
  void proxy_resolve_handler(const boost::system::error_code& error,
                             const boost::asio::ip::tcp::resolver::results_type& results);
  void ConnectToProxy();
  void proxy_connect_handler(const boost::system::error_code& error);
  void StartProxyTls();
  void proxy_handshake_handler(const boost::system::error_code& error);
  // The proxy as a log line names it (no login).
  std::string ProxyName() const;
  void Send();
  void proxy_send_handler(const boost::system::error_code& error);
  void Receive();
  void proxy_receive_handler(const boost::system::error_code& error, std::size_t received,
                             const std::shared_ptr<std::array<char, 1024>>& buffer);
  void Finish(bool ok, const std::string& tunnelBytes = std::string());
  // True (and the handler told false) when the owner was closed meanwhile.
  bool Abandoned(const char* function);

  const std::shared_ptr<boost::asio::io_context> io_;
  impl::RouteStream& stream_;
  boost::asio::ip::tcp::socket& socket_;
  ProxyConnectSettings settings_;
  Handler handler_;
  std::function<bool()> isClosed_;
  boost::asio::ip::tcp::endpoint proxy_endpoint_;
  std::shared_ptr<proxy_connect::context> proxy_connect_context_;
};

}  // namespace norv::transport::proxy
