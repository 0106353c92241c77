#pragma once
// Detection of the Lync client in the registry store, and the companion
// program NorvMngr that adds or removes the client's integration. On a
// Linux desktop nothing is registered, so detection finds nothing; the
// store's fixtures make it testable. Any thread may call these.

#include <string>
#include <vector>

// The registry view flags a detection reports.
constexpr unsigned kKeyWow64_64Key = 0x0100;
constexpr unsigned kKeyWow64_32Key = 0x0200;

// version: 2013, 2010 or 0; view: the flag the key was found under, or 0.
bool DetectLyncVersion(int& version, unsigned& view);
bool IsLyncInstalled();
bool IsLyncIntegrated();

// Splits "scheme://host/path?query#fragment" as a URL (the fragment is
// dropped; each part may be absent). False without "://", with an empty
// scheme or an empty host.
bool parse_url(const std::string& url, std::string& host, std::string& path, std::string& query);
// True for a DNS name, an IPv4 address or a bracketed IPv6 address, with an
// optional ":port"; nothing that a helper could read as an option.
bool IsValidHostName(const std::string& host);

// Starts NorvMngr from the client's folder with the arguments; returns the
// start's result code (above 32 when it started, 0 when others may change
// the program).
int RunNorvMngr(const std::vector<std::string>& args);
void InstallLyncIntegration();
void RemoveLyncIntegration();
// The same with the helper programs in folder (ending in '/').
int RunNorvMngr(const std::vector<std::string>& args, const std::string& folder);
void InstallLyncIntegration(const std::string& folder);
void RemoveLyncIntegration(const std::string& folder);

// The service address used when the launch URL has no usable host.
extern const char* const kDefaultServiceBase;
