#pragma once
// Allow-lists of host names as the settings give them ("example.com,
// meet.example.org; other.net"): a host is on the list when it equals an
// entry or is a subdomain of one. Plain functions; any thread may call them.

#include <string>
#include <vector>

namespace plat::http {

// Splits at blanks, commas and semicolons; entries lower-cased, a leading
// "*." or "." and a trailing "." dropped, empty entries left out.
std::vector<std::string> ParseDomainList(const std::string& text);

// True when host (any case, a trailing "." ignored) equals an entry or ends
// with "." and an entry. An IP address, plain or in brackets, only matches
// an equal entry, and an entry that is an address only an equal host. An
// empty list holds no host.
bool HostInDomains(const std::string& host, const std::vector<std::string>& domains);

}  // namespace plat::http
