#pragma once
// A server and a client OpenSSL context from one test authority: the server
// presents a leaf for "localhost" and 127.0.0.1, the client trusts the
// authority. Freed with the object.
#include <openssl/ssl.h>

#include "support/TestCa.h"

namespace testsupport {

class TestTlsContexts {
 public:
  explicit TestTlsContexts(const TestCa::LeafOptions& leaf_options = {}) : leaf_(ca_.Issue("server", leaf_options)) {
    server_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(server_, leaf_.certPath.c_str());
    SSL_CTX_use_PrivateKey_file(server_, leaf_.keyPath.c_str(), SSL_FILETYPE_PEM);
    client_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(client_, ca_.caPath().c_str(), nullptr);
  }
  ~TestTlsContexts() {
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
  }
  TestTlsContexts(const TestTlsContexts&) = delete;
  TestTlsContexts& operator=(const TestTlsContexts&) = delete;

  SSL_CTX* server() const { return server_; }
  SSL_CTX* client() const { return client_; }
  const TestCa& ca() const { return ca_; }
  const TestCa::Leaf& leaf() const { return leaf_; }

 private:
  TestCa ca_;
  TestCa::Leaf leaf_;
  SSL_CTX* server_;
  SSL_CTX* client_;
};

}  // namespace testsupport
