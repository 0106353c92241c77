/*
 * Builds the cross-domain policy text from a list of domains and a port range. DomainsFromIni
 * supplies raw entries, the constructor lowercases them and keeps those that pass IsDomainPattern,
 * and Answer writes one rule for each. Filtering in the constructor means that unchecked entries
 * never reach the answer.
 */
#include "controller/WebUiPolicy.h"

#include <cctype>

#include "controller/TagReader.h"
#include "platform/Text.h"
#include "utilities/CString.h"
#include "utilities/IniFile.h"
#include "utilities/StringUtils.h"

namespace {

// Domain patterns as the policy format has them: labels of letters, digits
// and '-', optionally led by "*." for the subdomains. Anything else would let
// the ini write markup into the answer.
bool IsDomainPattern(const std::string& text) {
  std::string rest = text;
  // Removed once at most: "*.example.com" is checked as "example.com", while "*" alone fails
  // because '*' is no label character.
  if (rest.compare(0, 2, "*.") == 0) rest.erase(0, 2);
  if (rest.empty() || rest.front() == '.' || rest.back() == '.') return false;
  for (char c : rest) {
    // The cast is needed because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return rest.find("..") == std::string::npos;
}

}  // namespace

WebUiPolicy::WebUiPolicy(std::vector<std::string> domains, unsigned short firstPort, unsigned short lastPort)
    : m_firstPort(firstPort), m_lastPort(lastPort) {
  for (std::string& domain : domains) {
    domain = plat::text::AsciiLower(domain);
    if (IsDomainPattern(domain)) m_domains.push_back(std::move(domain));
  }
}

std::vector<std::string> WebUiPolicy::DomainsFromIni(const iniFile& ini, const std::string& launchUrl) {
  std::vector<std::string> domains;
  CString value;
  // Once the key is found, the launch URL is not consulted, even if the list yields no domain.
  if (ini.GetValue("Security", "web_ui_domains", value)) {
    TokenizeString(domains, std::string(value.c_str()), " \t,;");
  } else {
    const std::string host = HostOfUrl(launchUrl);
    if (!host.empty()) domains.push_back(host);
  }
  return domains;
}

std::string WebUiPolicy::HostOfUrl(const std::string& url) {
  const std::string lower = plat::text::AsciiLower(url);
  std::string::size_type start;
  if (lower.compare(0, 7, "http://") == 0) {
    start = 7;
  } else if (lower.compare(0, 8, "https://") == 0) {
    start = 8;
  } else {
    return std::string();
  }
  std::string::size_type end = lower.find_first_of("/?#", start);
  std::string authority = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::string::size_type at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  const std::string::size_type colon = authority.find(':');
  if (colon != std::string::npos) authority.erase(colon);
  return authority;
}

std::string WebUiPolicy::Answer() const {
  std::string answer =
      "<?xml version=\"1.0\"?>"
      "<!DOCTYPE cross-domain-policy SYSTEM \"/xml/dtds/cross-domain-policy.dtd\">"
      "<cross-domain-policy><site-control permitted-cross-domain-policies=\"master-only\"/>";
  const std::string ports = std::to_string(m_firstPort) + "-" + std::to_string(m_lastPort);
  for (const std::string& domain : m_domains) {
    answer += "<allow-access-from domain=\"" + EscapeForUi(domain) + "\" to-ports=\"" + ports + "\" />";
  }
  answer += "</cross-domain-policy>\n";
  return answer;
}
