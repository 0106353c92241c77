#pragma once
// A private Kerberos realm made at test time: a KDC of Debian's krb5-kdc on a
// free loopback port, its database, configuration, keytab and the user's
// credential cache all in a temporary folder of its own. While the object
// lives, the process's KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME and
// KRB5_KTNAME name those files (and the replay cache is off), so that the
// client's GSSAPI and the proxies and helpers the test starts find them; no
// system file is read or written. The KDC ends with the object, and with
// the test program when it dies.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

class KerberosRealm {
 public:
  struct Options {
    std::string realm = "NORV.TEST";
    // A second realm served by the same KDC, with no trust towards the
    // first: its users' tickets are of the wrong realm for the service.
    std::string other_realm;
    // The service principal HTTP/<host>@realm written into Keytab().
    std::string service_host = "localhost";
  };

  explicit KerberosRealm(const Options& options);
  KerberosRealm() : KerberosRealm(Options()) {}
  ~KerberosRealm();
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  // True when krb5-kdc, krb5-admin-server and krb5-user are installed.
  static bool Available();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& realm() const { return realm_; }
  // "HTTP/<host>@REALM"
  std::string ServicePrincipal() const;
  // The service's keytab, readable by a proxy that drops root.
  std::string Keytab() const { return dir_.File("http.keytab"); }
  // A keytab of the same service principal whose key the KDC has replaced
  // since: the proxy that reads it cannot decrypt the tickets users get.
  std::string StaleKeytab();

  // Adds user@realm (realm: the main one when empty).
  bool AddUser(const std::string& user, const std::string& password, const std::string& realm = "");
  // kinit with the password on its standard input, into the private cache;
  // lifetime as kinit takes it ("1s"), the realm's maximum when empty.
  bool Kinit(const std::string& principal, const std::string& password, const std::string& lifetime = "");
  // Waits until no ticket of the cache is valid any more, for klist (-s)
  // and for the KDC.
  bool WaitTicketsExpired();
  void Kdestroy();

  // The KDC's and the tools' output, for failure messages.
  std::string Logs() const;

 private:
  bool CreateRealm(const std::string& realm);
  bool Admin(const std::string& realm, const std::string& query);
  bool StartKdc(const std::vector<std::string>& realms);
  void Stop();

  TempDir dir_;
  std::string realm_;
  std::string service_host_;
  int port_ = 0;
  pid_t kdc_ = 0;
  std::string error_;
  std::vector<std::pair<std::string, std::string>> saved_env_;  // name, value ("\x01" when unset)
};

}  // namespace testsupport
