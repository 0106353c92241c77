#pragma once
// The TLS set-up both I/O strategies share.

#include <string>

struct ssl_st;

namespace transport::detail {

// Makes one session a client or a server endpoint: TLS 1.2 at least; a
// client verifies the peer's chain and its host name (or IP address) and
// sends the name as SNI. False when the host can't be set (an empty one
// among them: it would clear the check rather than set one). An IPv6
// address is checked without its zone.
bool ConfigureTlsEndpoint(ssl_st* ssl, bool client, const std::string& verifyHost);

// The thread's queued OpenSSL errors as one line (the queue is emptied).
std::string OpenSslErrors();

}  // namespace transport::detail
