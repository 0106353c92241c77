#pragma once
// Checks the hub addresses of a START command before the screen-sharing
// host connects to them: the web UI's text must not steer the connection
// anywhere but to a plain host and port, and, when the settings name the
// hub domains, only to hosts of those domains.
// Thread-safe (no shared state).

#include <string>
#include <vector>

struct HubParameters;

// A host name (letters, digits, '-' and '.'), an IPv4 address, or an IPv6
// address, plain or in brackets; at most 253 characters.
bool IsValidHubHost(const std::string& host);
// A decimal number from 1 to 65535, without sign or blanks.
bool IsValidHubPort(const std::string& port);

// The name of the first address field that is not valid ("hubhost",
// "hubport", "ssl_hubhost", ...), or "" when all are. hubhost and hubport
// must be given; the TLS and BOSH fields may be empty, as the parser allows
// them to be absent.
std::string FindInvalidHubParameter(const HubParameters& parameters);

// The name of the first hub host field ("hubhost", "ssl_hubhost",
// "bosh_hubhost") whose host is set but is not in the domains (a host of a
// domain's subdomain is), or "" when every one is; host, when given, gets
// that field's host. An empty list holds no host.
std::string FindHubOutsideDomains(const HubParameters& parameters, const std::vector<std::string>& domains,
                                  std::string* host = nullptr);
