/*
 * Opens client connections through the tunnel. The Connect overloads reduce their address to host
 * and port texts and meet in Start, which passes them to the tunnel's connector, together with the
 * routing server if one is set. The outcome comes back to OnConnect, which either wraps the
 * session in a started BOSHConnection or tells the handler of the failure. Start reads the route
 * and proxy text when it runs, so SetProxy and SetRoute belong before Connect, the order the
 * installed factory keeps.
 */
#include "bosh/framework/BOSHConnector.h"

#include <ace/INET_Addr.h>

#include <exception>
#include <stdexcept>

#include "bosh/client/connector.h"
#include "bosh/common/session.h"
#include "bosh/common/ssl.h"
#include "bosh/framework/BOSHConnection.h"
#include "net/IConnectResultHandler.h"
#include "net/TlsContext.h"
#include "net/detail/NetLog.h"

using norv::log::DEBUG;

namespace transport {

void SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    host.clear();
    port = text;
    return;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  // "[::1]:443" is cut at its last colon into "[::1]" and "443", and the host becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

BOSHConnector::BOSHConnector(boost::asio::io_context& io, int kind)
    : connector_(std::make_unique<bosh::client::connector>(io)) {
  if (kind != 2 && kind != 3) throw std::invalid_argument("BOSHConnector: unknown kind");
  if (kind == 3) {
    // The reset comes before global_context() is read, so this connector gets the context built
    // from the client TLS handle as it is now. It is repeated for each kind 3 connector.
    bosh::ssl::reset_global_context(net::TlsContext::Instance().native_handle());
    connector_->set_ssl_context(bosh::ssl::global_context());
  }
}

// Defined here because the header merely declares bosh::client::connector, and unique_ptr needs
// the complete type to delete it.
BOSHConnector::~BOSHConnector() = default;

void BOSHConnector::SetProxy(const BoshProxySettings& proxy) {
  http_client::http_proxy_options options;
  SplitHostPort(proxy.address, options.host, options.port);
  options.user = proxy.user;
  options.password = proxy.password;
  options.tls = proxy.tls;
  connector_->set_http_proxy_options(options);
  proxy_ = (proxy.tls ? "https://" : "") + proxy.address;
}

void BOSHConnector::SetRoute(const BoshDestination& destination) {
  Route route;
  SplitHostPort(destination.address, route.host, route.port);
  route.clear = destination.clear;
  route_ = route;
}

void BOSHConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
                            const std::string&) {
  std::string host;
  std::string port;
  SplitHostPort(remote, host, port);
  Start(handler, host, port, remote);
}

void BOSHConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                            const ACE_INET_Addr&) {
  char numeric[64] = {0};
  remote.get_host_addr(numeric, sizeof numeric);
  const std::string port = std::to_string(remote.get_port_number());
  // The joined text is for messages and is not split again, so an IPv6 address can stay without
  // brackets: "::1" and 443 show as "::1:443".
  Start(handler, numeric, port, std::string(numeric) + ":" + port);
}

void BOSHConnector::Start(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& host,
                          const std::string& port, const std::string& shown) {
  // Built now and captured by value with the handler: the completion uses nothing of this object,
  // which may be gone by then. A full text reads "a:443 through BOSH server b:80 via proxy
  // c:3128".
  std::string where = shown;
  if (route_) where += " through BOSH server " + route_->host + ":" + route_->port;
  if (!proxy_.empty()) where += " via proxy " + proxy_;
  auto completion = [handler, where](const bosh::session& session, const boost::system::error_code& error) {
    OnConnect(handler, where, session, error);
  };
  try {
    if (route_) {
      // The last argument is the inverse of the destination's clear flag: a record with clear set
      // passes false.
      connector_->connect(host, port, completion, route_->host, route_->port, !route_->clear);
    } else {
      connector_->connect(host, port, completion);
    }
  } catch (const std::exception& e) {
    NET_LOGF(DEBUG, "BOSHConnector Internal error: Failed to schedule async connect to %s. Error: %s",
             shown.c_str(), e.what());
    // This stands outside the try, so an exception from the handler reaches the caller of Connect,
    // while OnConnect catches and logs one.
    if (handler) handler->ConnectFailed();
  }
}

void BOSHConnector::OnConnect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& where,
                              const bosh::session& session, const boost::system::error_code& error) {
  // The tunnel's own lines of a failed INIT are below the level a client
  // keeps, and the handler hears no reason: the reason is told here, once.
  if (error) {
    NET_LOGF(DEBUG, "BOSHConnector: connect to %s failed - %s:%d:%s", where.c_str(), error.category().name(),
             error.value(), error.message().c_str());
  }
  if (!handler) return;
  // A failing handler must not end a pool thread's loop for everyone.
  try {
    if (!error) {
      // Start needs shared ownership. After it returns, the pending read's handler keeps the
      // connection alive; if the open was refused, this local pointer may be the last owner.
      auto connection = std::make_shared<BOSHConnection>(handler, session);
      connection->Start();
    } else if (error.value() == 7) {
      handler->ProxyAuthenticationRequired();
    } else {
      handler->ConnectFailed();
    }
  } catch (const std::exception& e) {
    NET_LOGF(norv::log::ERROR, "BOSHConnector: connect handler failed - %s", e.what());
  }
}

void InstallBoshConnectors() {
  Transport::SetBoshConnectorFactory([](boost::asio::io_context& io, int kind, const BoshProxySettings* proxy,
                                        const BoshDestination* destination) -> std::shared_ptr<IConnector> {
    // An unknown kind or a missing TLS context throws out of the factory to its caller. A null
    // proxy or destination leaves that setting unset.
    auto connector = std::make_shared<BOSHConnector>(io, kind);
    if (proxy != nullptr) connector->SetProxy(*proxy);
    if (destination != nullptr) connector->SetRoute(*destination);
    return connector;
  });
}

}  // namespace transport
