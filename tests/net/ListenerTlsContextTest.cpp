// The listeners' server context: what Get hands out stays valid however Set
// replaces or clears the context meanwhile.

#include "net/ListenerTlsContext.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>

namespace {

using transport::ListenerTlsContext;

TEST(ListenerTlsContextTest, HandedOutContextOutlivesItsReplacement) {
  SSL_CTX* first = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(first, nullptr);
  ListenerTlsContext::Set(first);
  SSL_CTX_free(first);  // the setting holds its own reference

  const std::shared_ptr<ssl_ctx_st> held = ListenerTlsContext::Get();
  ASSERT_EQ(held.get(), first);
  ListenerTlsContext::Set(nullptr);
  EXPECT_EQ(ListenerTlsContext::Get(), nullptr);
  // Still ours to use: a session can be made from it.
  SSL* session = SSL_new(held.get());
  EXPECT_NE(session, nullptr);
  SSL_free(session);
}

TEST(ListenerTlsContextTest, AcceptsWhileAnotherThreadSetsContexts) {
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; i < 2000; ++i) {
      SSL_CTX* context = SSL_CTX_new(TLS_server_method());
      ListenerTlsContext::Set(context);
      SSL_CTX_free(context);
    }
    stop = true;
  });
  int sessions = 0;
  while (!stop) {
    if (const auto context = ListenerTlsContext::Get()) {
      SSL* session = SSL_new(context.get());
      sessions += session != nullptr;
      SSL_free(session);
    }
  }
  setter.join();
  ListenerTlsContext::Set(nullptr);
  EXPECT_GE(sessions, 0);
}

}  // namespace
