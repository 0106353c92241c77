#pragma once
// A real HTTP proxy (squid or tinyproxy) started by a test as a child process
// with its own configuration, logs and pid file in a temporary folder,
// listening on a free loopback port. Stopped when the object goes, and
// killed when the test program dies without it going.
#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/LoopbackPort.h"
#include "support/TempDir.h"

namespace testsupport {

class ProxyFixture {
 public:
  enum class Kind { Squid, Tinyproxy };
  struct Options {
    Kind kind = Kind::Squid;
    bool basic = true;  // Basic authentication required
    bool ntlm = false;  // squid only: NTLM offered too (a helper that accepts any user)
    // squid with NTLM: users whose NTLM answers it refuses, as a proxy does
    // for a wrong or changed password (the helper checks no password).
    std::vector<std::string> ntlm_refused_users;
    // squid only: Negotiate offered too, first, by a helper that takes no
    // one (as a Kerberos proxy does for a client without a ticket).
    bool negotiate = false;
    // squid only: Negotiate offered first and checked for real, by Debian's
    // Kerberos helper with this keytab and service principal (a
    // KerberosRealm's); replaces the helper that takes no one.
    std::string kerberos_keytab;
    std::string kerberos_principal;
    std::string user = "tester";
    std::string password = "s3cret-pass";
    // squid only: how long it takes a Basic login it checked for good
    // before it asks its helper again (0: squid's own default, hours).
    int credentials_ttl_seconds = 0;
    std::vector<int> connect_ports;  // tinyproxy: the only CONNECT ports allowed
    // squid only: names it resolves to these addresses from a hosts file of
    // its own ({"hub.invalid", "127.0.0.1"}), names nobody else can resolve.
    std::vector<std::pair<std::string, std::string>> hosts;
    // A port of the caller's choice (80 in a network namespace of the
    // test's own, say); 0: a free one.
    int port = 0;
    // squid only: with a certificate and its key (PEM files) it speaks TLS
    // to its clients (an https:// proxy), and HTTP inside.
    std::string tlsCertPath;
    std::string tlsKeyPath;
  };

  explicit ProxyFixture(const Options& options);
  ~ProxyFixture();
  ProxyFixture(const ProxyFixture&) = delete;
  ProxyFixture& operator=(const ProxyFixture&) = delete;

  // True when the program is installed.
  static bool Available(Kind kind);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The proxy's process.
  pid_t pid() const { return pid_; }
  // The proxy's own log files, for failure messages.
  std::string Logs() const;
  // squid's access log: a line per request, with the user it let in.
  std::string AccessLog() const;
  // Waits (up to the hang limit) until the access log holds text: squid
  // writes a request's line after its answer has gone, a tunnel's once it
  // has closed.
  bool WaitForAccessLog(const std::string& text) const;
  // squid with Basic: the user's password changes (or the user is added),
  // as an administrator does while clients are connected. Logins squid
  // checked before stay good until their credentials TTL runs out.
  bool SetPassword(const std::string& user, const std::string& password);

 private:
  void StartSquid(const Options& options);
  void StartTinyproxy(const Options& options);
  bool Spawn(const std::vector<std::string>& argv);
  bool WaitListening(int timeout_ms);
  void StopWatcher();

  TempDir dir_;
  pid_t pid_ = -1;
  // The watcher that kills the proxy when the test program dies, and the
  // pipe that tells it the fixture ended the proxy itself.
  pid_t watcher_ = 0;
  int watch_ = -1;
  int port_ = 0;
  std::string error_;
};

// Parameterised tests list the proxy by its name.
inline void PrintTo(ProxyFixture::Kind kind, std::ostream* out) {
  *out << (kind == ProxyFixture::Kind::Squid ? "squid" : "tinyproxy");
}

}  // namespace testsupport
