#pragma once
// The socket-policy answer of the command and policy ports. It allows only
// the web UI's own domains and only the command-port range, not every
// domain and port. The domains come from the ini file's "Security" section,
// key "web_ui_domains" (a list separated by blanks, commas or semicolons);
// without that key, from the host of the launch URL; with neither the
// answer allows no domain at all. A plain value, read-only once built.

#include <string>
#include <vector>

class iniFile;

class WebUiPolicy {
 public:
  WebUiPolicy() = default;
  WebUiPolicy(std::vector<std::string> domains, unsigned short firstPort, unsigned short lastPort);

  // The allowed domains as the ini file and the launch URL give them.
  static std::vector<std::string> DomainsFromIni(const iniFile& ini, const std::string& launchUrl);
  // "https://a.example.com:8443/x?y" gives "a.example.com"; "" when the text
  // is no absolute http(s) URL.
  static std::string HostOfUrl(const std::string& url);

  // The answer without its NUL: declaration, document type and the policy.
  std::string Answer() const;

  const std::vector<std::string>& domains() const { return m_domains; }

 private:
  std::vector<std::string> m_domains;
  unsigned short m_firstPort = 4949;
  unsigned short m_lastPort = 4969;
};
