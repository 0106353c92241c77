/*
 * Decides whether hub addresses are well formed and, separately, whether their hosts lie in a
 * given list of domains. Both Find functions go through the fields in a fixed order and return the
 * name of the first one that fails, or an empty string.
 */
#include "controller/HubParameterCheck.h"

#include <arpa/inet.h>

#include "app/HubParameters.h"
#include "net/ProxyConnectContext.h"
#include "platform/DomainList.h"

namespace {

const std::string::size_type kMaxHostLength = 253;

bool IsIpv6(const std::string& text) {
  in6_addr address;
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

bool IsValidHubHost(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength) return false;
  if (host.front() == '[') {
    // "[::1]" is tested as "::1"; the size test turns away "[]", which has nothing inside.
    return host.size() > 2 && host.back() == ']' && IsIpv6(host.substr(1, host.size() - 2));
  }
  // A colon can only belong to an IPv6 address here, so "host:80" is refused: the port has its own
  // field.
  if (host.find(':') != std::string::npos) return IsIpv6(host);
  for (char c : host) {
    if (!IsHostNameChar(c)) return false;
  }
  return true;
}

bool IsValidHubPort(const std::string& port) { return proxy_connect::IsValidPort(port); }

std::string FindInvalidHubParameter(const HubParameters& p) {
  if (!IsValidHubHost(p.hubhost)) return "hubhost";
  if (!IsValidHubPort(p.hubport)) return "hubport";
  if (!p.ssl_hubhost.empty() && !IsValidHubHost(p.ssl_hubhost)) return "ssl_hubhost";
  if (!p.ssl_hubport.empty() && !IsValidHubPort(p.ssl_hubport)) return "ssl_hubport";
  if (!p.bosh_hubhost.empty() && !IsValidHubHost(p.bosh_hubhost)) return "bosh_hubhost";
  if (!p.bosh_hubport.empty() && !IsValidHubPort(p.bosh_hubport)) return "bosh_hubport";
  return std::string();
}

std::string FindHubOutsideDomains(const HubParameters& p, const std::vector<std::string>& domains,
                                  std::string* host) {
  // The rows refer to the strings in p rather than copying them, so they are good only during this
  // call.
  const struct {
    const char* name;
    const std::string& host;
    bool required;
  } fields[] = {{"hubhost", p.hubhost, true}, {"ssl_hubhost", p.ssl_hubhost, false},
                {"bosh_hubhost", p.bosh_hubhost, false}};
  for (const auto& field : fields) {
    // An empty hubhost is still looked up, while an empty optional host is passed over.
    if ((field.required || !field.host.empty()) && !plat::http::HostInDomains(field.host, domains)) {
      if (host != nullptr) *host = field.host;
      return field.name;
    }
  }
  return std::string();
}
