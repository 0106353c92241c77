/*
 * Splits a settings text into domain names and tests hosts against such a list. Hosts and entries
 * pass through the same normalisation, so the comparison itself can be plain string equality or a
 * suffix test.
 */
#include "platform/DomainList.h"

#include <arpa/inet.h>

#include "platform/Text.h"

namespace plat::http {

namespace {

// "*.example.com", ".example.com." -> "example.com"
std::string Normalised(std::string entry) {
  entry = text::AsciiLower(std::move(entry));
  if (entry.compare(0, 2, "*.") == 0) entry.erase(0, 2);
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  // inet_pton takes no brackets: "[::1]" becomes "::1".
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  return entry;
}

bool IsIpAddress(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

std::vector<std::string> ParseDomainList(const std::string& text) {
  std::vector<std::string> domains;
  std::string::size_type at = 0;
  while (at < text.size()) {
    const std::string::size_type end = text.find_first_of(" \t\r\n,;", at);
    std::string entry = Normalised(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (!entry.empty()) domains.push_back(std::move(entry));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return domains;
}

bool HostInDomains(const std::string& hostText, const std::vector<std::string>& domains) {
  const std::string host = Normalised(hostText);
  // The raw text is checked because normalising strips these marks: "*.example.com" is a pattern,
  // yet would equal "example.com".
  if (host.empty() || hostText[0] == '*' || hostText[0] == '.') return false;
  const bool ip = IsIpAddress(host);
  for (const std::string& entry : domains) {
    const std::string domain = Normalised(entry);
    if (domain.empty()) continue;
    if (host == domain) return true;
    if (ip || IsIpAddress(domain)) continue;
    // The dot test keeps to whole labels: for "example.com", "meet.example.com" has '.' at index 4
    // and matches, while "badexample.com" has 'd' at index 2 and does not.
    if (host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace plat::http
