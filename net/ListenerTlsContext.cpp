/*
 * Keeps one process-wide SSL_CTX behind a mutex. The global owns one OpenSSL reference, and each
 * Get adds another that its shared_ptr gives back through SSL_CTX_free.
 */
#include "net/ListenerTlsContext.h"

#include <openssl/ssl.h>

#include <mutex>

namespace transport {

namespace {
std::mutex g_mutex;
SSL_CTX* g_context = nullptr;
}  // namespace

void ListenerTlsContext::Set(ssl_ctx_st* context) {
  if (context != nullptr) {
    SSL_CTX_up_ref(context);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_ecdh_auto(context, 1);  // automatic ECDHE groups
  }
  // The old reference is dropped outside the lock; pointers handed out by Get keep that context
  // alive.
  SSL_CTX* old = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    old = g_context;
    g_context = context;
  }
  if (old != nullptr) SSL_CTX_free(old);
}

std::shared_ptr<ssl_ctx_st> ListenerTlsContext::Get() {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_context == nullptr) return nullptr;
  SSL_CTX_up_ref(g_context);
  return std::shared_ptr<ssl_ctx_st>(g_context, SSL_CTX_free);
}

}  // namespace transport
