#pragma once
// The TLS session to an https:// proxy over the socket connected to it, as
// every socket route makes it: from the process's client context, the
// proxy's certificate verified for its name before anything (a login among
// it) goes to it. For sources only: the asio TLS headers are heavy.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace transport::detail {

using ProxyTlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

// context: null for the process's client context. Null when the proxy's
// name cannot be set to be checked.
std::unique_ptr<ProxyTlsStream> MakeProxyTls(boost::asio::ip::tcp::socket& socket,
                                             const std::string& proxyHost, ssl_ctx_st* context = nullptr);

// Why the handshake with the proxy failed, for its log line: "TLS to the
// proxy <proxy> failed (its certificate must verify for <host>): <error>",
// with the verification's verdict when there is one. tls may be null.
std::string ProxyTlsFailure(const std::string& proxy, const std::string& proxyHost, ProxyTlsStream* tls,
                            const boost::system::error_code& error);

}  // namespace transport::detail
