#pragma once
// The server entry of the BOSH tunnel: listens for HTTP requests whose
// bodies are bosh::Request messages, creates a tunnel under a fresh random
// SID for every INIT and routes PAYLOAD and TERMINATE requests to the tunnel
// their SID names. Each accepted tunnel's session goes to the accept
// handler. Destroying the handle closes the acceptor; tunnels and
// connections already there live on by their own references.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace bosh {

class session;

namespace ssl {
class context;
}

namespace server {

struct listener_options {
  // INITs beyond this many open tunnels are refused with DENIED.
  std::size_t max_tunnels = 1000;
  // Fills the buffer with random bytes, false when it could not; OpenSSL's
  // generator when empty.
  std::function<bool(unsigned char*, std::size_t)> random;
};

class listener {
 public:
  using accept_handler = std::function<void(const session&)>;
  using options = listener_options;

  // Throws boost::system::system_error when the address does not resolve or
  // cannot be listened on; nothing is left listening then.
  // tls: the context of tunnels whose INIT asks for TLS inside the tunnel
  // (server side); null refuses them. Tunnels share it.
  listener(boost::asio::io_context& io, const std::string& address, const std::string& port, accept_handler handler,
           std::shared_ptr<const ssl::context> tls, options opts = options());
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  class body;

 private:
  std::shared_ptr<body> body_;
};

}  // namespace server
}  // namespace bosh
