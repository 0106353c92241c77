/*
 * Turns a host, a port and an optional route into an open tunnel session. Both connect overloads
 * reduce to start, which checks the address, builds an engine and sends its INIT; the completion
 * then wraps that engine in a session or passes on the error. The setters affect only connects
 * made after them.
 */
#include "bosh/client/connector.h"

#include <exception>
#include <stdexcept>

#include "bosh/client/connection_options.h"
#include "bosh/client/engine.h"
#include "bosh/common/error.h"
#include "bosh/common/logger.h"
#include "bosh/common/session.h"
#include "bosh/common/ssl.h"

namespace bosh::client {

id_generator::id_generator() {
  std::random_device device;
  // A single 32-bit seed would allow only 2^32 different sequences.
  std::seed_seq seed{device(), device(), device(), device()};
  engine_.seed(seed);
}

int id_generator::operator()() { return distribution_(engine_); }

connector::connector(boost::asio::io_context& io) : io_(io) {}

connector::~connector() = default;

void connector::set_ssl_context(std::shared_ptr<const ssl::context> context) { tls_ = std::move(context); }

void connector::set_http_proxy_options(const http_client::http_proxy_options& options) { proxy_ = options; }

void connector::connect(const std::string& host, const std::string& port, handler_type handler) {
  start(host, port, std::string(), std::string(), tls_ != nullptr, std::move(handler));
}

void connector::connect(const std::string& route_host, const std::string& route_port, handler_type handler,
                        const std::string& host, const std::string& port, bool tls_passthrough) {
  // Passthrough drops only the request to the server; start still gives the session the context.
  start(host, port, route_host, route_port, tls_ != nullptr && !tls_passthrough, std::move(handler));
}

namespace {

bool names_something(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Without the cast, a signed char such as 0xC3 (-61) would count as a blank.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

void connector::start(const std::string& host, const std::string& port, const std::string& route_host,
                      const std::string& route_port, bool ask_tls, handler_type handler) {
  if (!names_something(host) || !names_something(port)) {
    throw std::invalid_argument("bosh::client::connector: the server's host and port must be given, without blanks");
  }
  const connection_options options;
  // Held in 64 bits, so counting up from 2147483647 does not overflow.
  const std::int64_t rid = rid_source_();
  auto made = std::make_shared<engine>(io_, options, proxy_, host, port, rid, route_host, route_port, ask_tls);
  // The name the TLS peer must prove: the server when it is asked to run TLS
  // (it then reaches the route in clear) or when there is no route; else
  // TLS passes through to the routed destination.
  const std::string verify_host = ask_tls || route_host.empty() ? host : route_host;
  // A copy, so a later set_ssl_context leaves this pending connect alone.
  std::shared_ptr<const ssl::context> tls = tls_;
  // The engine's keeper holds it while INIT is outstanding, so the callback need not own it.
  std::weak_ptr<engine> weak = made;
  made->send_init([weak, handler, tls, verify_host](const boost::system::error_code& error) {
    std::shared_ptr<engine> e = weak.lock();
    if (error || !e) {
      handler(session(), error ? error : make_error(operation_canceled));
      return;
    }
    session opened;
    try {
      opened = session(e, tls.get(), 0, verify_host);
    } catch (const std::exception& ex) {
      BOSH_LOG(1, 1, "SSL %1%", ex.what());
      // INIT has succeeded by now, so the server is told to drop its session.
      e->terminate(Error::SHUTDOWN);
      handler(session(), make_error(ssl_error));
      return;
    }
    // Outside the try, so an exception from the caller's handler is not reported as ssl_error.
    handler(opened, boost::system::error_code());
  });
}

}  // namespace bosh::client
