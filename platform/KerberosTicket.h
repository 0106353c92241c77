#pragma once
// Whether the user's Kerberos ticket cache can authenticate to an HTTP
// service (a proxy asking for Negotiate), through the system's GSSAPI
// library loaded at run time. Any thread.

#include <string>

namespace plat::krb {

// True when a Kerberos token for the service HTTP@host can be made now: the
// cache (KRB5CCNAME, else the system's default) holds an unexpired ticket of
// a realm that reaches the service's. The KDC is asked for the service's
// ticket when the cache has none yet; the ticket it gives stays in the
// cache for whoever asks next. Otherwise false, with the mechanism's words
// ("No Kerberos credentials available", "Ticket expired", "Server ... not
// found in Kerberos database") in *reason; they name principals, never keys.
bool CanAuthenticateTo(const std::string& host, std::string* reason = nullptr);

// The proxy the environment gives url (as the transfer library takes it)
// and whether the user's ticket serves it.
struct ProxyTicket {
  bool proxy = false;   // a proxy is taken for url
  bool login = false;   // its variable names a user
  bool usable = false;  // CanAuthenticateTo its host
  std::string reason;   // why not, when a proxy is taken and the ticket does not serve it
};
ProxyTicket EnvironmentProxyTicket(const std::string& url);

}  // namespace plat::krb
