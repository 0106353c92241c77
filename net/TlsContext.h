#pragma once
// The process-wide client TLS context: TLS 1.2 or later, peer certificates
// verified against the system trust store plus whatever certification
// authorities the settings add ([Security] CAfile/CApath). Host-name checking
// is the connection's job. The process's other TLS clients, whose contexts
// the transfer library makes, take the same authorities through AddTrustTo,
// so that every path trusts one set.
//
// Threads: created and configured on the main thread during start-up, before
// any connection exists; afterwards connections on the I/O thread only create
// sessions from it.

#include <memory>
#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace net {

class TlsContext {
 public:
  // The process-wide context, created on first use.
  static TlsContext& Instance();

  // A separate context (tests, tools).
  TlsContext();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Adds trusted certification authorities from a PEM file and/or a hashed
  // certificate folder; a null pointer skips that source. False when
  // OpenSSL refused them (nothing from that call is then relied on); true
  // when both are null.
  bool LoadTrustedCa(const char* file, const char* folder);

  // Adds what LoadTrustedCa added here to another OpenSSL context (one
  // already holding the system's authorities). False when that failed.
  // Any thread.
  bool AddTrustTo(ssl_ctx_st* other) const;

  // The authorities LoadTrustedCa added here, as PEM text, for a client that
  // takes one bundle file: a file's as read when loaded, and every
  // certificate a folder holds under a hashed name (those the context looks
  // up), read now. Any thread.
  std::string AddedAuthoritiesPem() const;

  // The OpenSSL context; owned by this object.
  ssl_ctx_st* native_handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
