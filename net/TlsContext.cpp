#include "net/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace net {

struct TlsContext::Impl {
  SSL_CTX* ctx = nullptr;
};

TlsContext& TlsContext::Instance() {
  static TlsContext context;
  return context;
}

TlsContext::TlsContext() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = SSL_CTX_new(TLS_client_method());
  if (impl_->ctx == nullptr) throw std::runtime_error("TLS context: SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER, nullptr);
  // Without the system store nothing but the configured authorities would be
  // trusted; a host without one still gets a working (if empty) store.
  SSL_CTX_set_default_verify_paths(impl_->ctx);
  ERR_clear_error();
}

TlsContext::~TlsContext() { SSL_CTX_free(impl_->ctx); }

bool TlsContext::LoadTrustedCa(const char* file, const char* folder) {
  if (file == nullptr && folder == nullptr) return true;
  const bool ok = SSL_CTX_load_verify_locations(impl_->ctx, file, folder) == 1;
  // A stale error left in the thread's queue would be misread by the next
  // TLS call on this thread.
  ERR_clear_error();
  return ok;
}

ssl_ctx_st* TlsContext::native_handle() const { return impl_->ctx; }

}  // namespace net
