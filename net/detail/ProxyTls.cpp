/*
 * Puts a client TLS session on a connected proxy socket and words the log text when its handshake
 * fails. The stream refers to the socket, which must outlive it; the handshake is left to the
 * caller.
 */
#include "net/detail/ProxyTls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/TlsContext.h"
#include "net/detail/TlsEndpoint.h"

namespace transport::detail {

std::unique_ptr<ProxyTlsStream> MakeProxyTls(boost::asio::ip::tcp::socket& socket,
                                             const std::string& proxyHost, ssl_ctx_st* context) {
  SSL_CTX* shared = context != nullptr ? context : ::net::TlsContext::Instance().native_handle();
  // The asio context takes over one reference; the session keeps its own.
  SSL_CTX_up_ref(shared);
  boost::asio::ssl::context asioContext(shared);
  auto tls = std::make_unique<ProxyTlsStream>(socket, asioContext);
  // Giving up destroys only the session; the socket stays with the caller.
  if (!ConfigureTlsEndpoint(tls->native_handle(), true, proxyHost)) return nullptr;
  return tls;
}

std::string ProxyTlsFailure(const std::string& proxy, const std::string& proxyHost, ProxyTlsStream* tls,
                            const boost::system::error_code& error) {
  // X509_V_OK, also used when there is no session, leaves the verdict off the text.
  const long verify = tls ? SSL_get_verify_result(tls->native_handle()) : X509_V_OK;
  return "TLS to the proxy " + proxy + " failed (its certificate must verify for " + proxyHost +
         "): " + error.message() +
         (verify != X509_V_OK ? std::string(" / ") + X509_verify_cert_error_string(verify) : std::string());
}

}  // namespace transport::detail
