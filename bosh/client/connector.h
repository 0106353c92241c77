#pragma once
// The entry point of the tunnel's client: each connect makes a client engine
// with fresh options and a random initial RID, runs its INIT, and hands the
// caller a session (TLS inside the tunnel when a context is set) or the
// error. The handler runs once, on the new engine's strand; connect itself
// reports nothing and throws nothing for network or protocol failures; a
// server host or port that is empty or holds blanks or control bytes throws
// std::invalid_argument.
// Calls on one connector are made one at a time.
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "net/HttpProxyOptions.h"

namespace boost::asio {
class io_context;
}

namespace bosh {
class session;
namespace ssl {
class context;
}
}  // namespace bosh

namespace bosh::client {

// Initial RIDs: uniform over [0, 2^31 - 1], seeded from the system's random
// device so that they cannot be guessed from the clock.
class id_generator {
 public:
  id_generator();
  id_generator(const id_generator&) = delete;
  id_generator& operator=(const id_generator&) = delete;
  int operator()();

 private:
  std::mt19937 engine_;
  std::uniform_int_distribution<int> distribution_{0, 2147483647};
};

class connector {
 public:
  using handler_type = std::function<void(const bosh::session&, const boost::system::error_code&)>;

  explicit connector(boost::asio::io_context& io);
  ~connector();
  connector(const connector&) = delete;
  connector& operator=(const connector&) = delete;

  // Later connects run TLS inside the tunnel with this context (null: off).
  // Sessions keep the context alive.
  void set_ssl_context(std::shared_ptr<const ssl::context> context);
  void set_http_proxy_options(const http_client::http_proxy_options& options);

  // HTTP requests go to host:port; no route is asked for.
  void connect(const std::string& host, const std::string& port, handler_type handler);
  // HTTP requests go to host:port; the server is asked to route the tunnel
  // to route_host:route_port. tls_passthrough: TLS (when a context is set)
  // runs end to end and the server is not asked for it.
  void connect(const std::string& route_host, const std::string& route_port, handler_type handler,
               const std::string& host, const std::string& port, bool tls_passthrough);

 private:
  void start(const std::string& host, const std::string& port, const std::string& route_host,
             const std::string& route_port, bool ask_tls, handler_type handler);

  boost::asio::io_context& io_;
  http_client::http_proxy_options proxy_;
  std::shared_ptr<const ssl::context> tls_;
  id_generator rid_source_;
};

}  // namespace bosh::client
