#pragma once
// `openssl s_server` in front of a FakeMuxServer: it terminates TLS on a free
// 127.0.0.1 port and hands the plaintext to the fake server over a socket
// pair (its standard input and output), so the fake server sees one more
// connection that carries whatever TLS clients send. Without a fake server
// the test takes the plaintext end itself. Stopped when the object goes.
// Used from the test's thread.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/FakeMuxServer.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"

namespace testsupport {

class TlsFront {
 public:
  struct Options {
    std::string certPath;
    std::string keyPath;
    // When set, a client that names serverName (SNI) gets this certificate
    // instead; one that names nothing keeps the first.
    std::string serverName;
    std::string sniCertPath;
    std::string sniKeyPath;
    // Further s_server arguments, e.g. {"-tls1"}.
    std::vector<std::string> extra;
    // Listens on [::1] instead of 127.0.0.1.
    bool ipv6 = false;
  };

  TlsFront(FakeMuxServer& server, const Options& options);
  // The plaintext end stays with the test (TakePlaintext).
  explicit TlsFront(const Options& options);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  // The fake server's number for the plaintext side.
  int connection() const { return connection_; }
  // What s_server wrote to its standard error.
  std::string Log() const;
  // The plaintext end of the socket pair, once; -1 after that or with a
  // fake server. The caller closes it.
  int TakePlaintext();

 private:
  // Starts s_server; the plaintext end, or -1 with error_ set.
  int Start(const Options& options);

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int connection_ = -1;
  int plaintext_ = -1;
  std::string error_;
};


}  // namespace testsupport
