#include "net/detail/TlsEndpoint.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace transport::detail {

namespace {
bool IsIpLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}
}  // namespace

bool ConfigureTlsEndpoint(ssl_st* ssl, bool client, const std::string& verifyHost) {
  SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
  if (!client) {
    SSL_set_accept_state(ssl);
    return true;
  }
  SSL_set_connect_state(ssl);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (IsIpLiteral(verifyHost)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), verifyHost.c_str()) == 1;
  }
  if (verifyHost.empty() || SSL_set1_host(ssl, verifyHost.c_str()) != 1) return false;
  SSL_set_tlsext_host_name(ssl, verifyHost.c_str());
  return true;
}

std::string OpenSslErrors() {
  std::string text;
  char line[256];
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

}  // namespace transport::detail
