/*
 * Finds an installed Lync through the registry, tells whether this client is registered with it,
 * and starts NorvMngr to add or remove that registration. IsLyncIntegrated builds on
 * DetectLyncVersion, since both the key path and the registry view depend on the version found.
 * Installing takes the host from the launch URL through parse_url and IsValidHostName and falls
 * back to the default address when either refuses it. Both helper programs must pass
 * MayStartHelperProgram before they are used. The overloads without a folder use the client's own
 * module directory.
 */
#include "app/Lync.h"

#include <algorithm>
#include <variant>

#include "app/EnvironmentFunctions.h"
#include "log/Log.h"
#include "net/ProxyConnectContext.h"
#include "platform/Fs.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "utilities/IniFile.h"

const char* const kDefaultServiceBase = "https://www.norvzederid.com/norv";

namespace {

using plat::registry::Key;
using plat::registry::Root;
using plat::registry::View;

const char* const kLync2013Key = "SOFTWARE\\Classes\\CLSID\\{A0651028-BA7A-4D71-877F-12E0175A5806}\\LocalServer32";
const char* const kLync2010Key = "SOFTWARE\\Classes\\CLSID\\{424BE3CD-34AB-4F51-9C57-4341166DC8FA}\\LocalServer32";
// Release and beta builds look for different application ids, so neither takes the other's
// registration for its own.
const char* const kReleaseApp = "{FC8011ED-C990-4ebc-BDDF-7FE280A118EC}";
const char* const kBetaApp = "{25D1A882-1BD6-4fcd-9880-ECAE89949C39}";

View ViewOf(unsigned flag) { return flag == kKeyWow64_32Key ? View::Wow32 : View::Wow64; }

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Applies the DNS limits: 253 characters in all, labels of 1 to 63 letters, digits or hyphens.
// Empty labels fail, so "a..b" and a name with a trailing dot are refused.
bool IsDnsName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t labelStart = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    // The end of the text closes the last label just as a dot does, which is why the loop runs to
    // i == size.
    if (i == host.size() || host[i] == '.') {
      const size_t len = i - labelStart;
      if (len == 0 || len > 63) return false;
      // len is at least 1 here, so both indexes lie inside the label. Refusing a leading hyphen
      // also keeps a host from looking like an option.
      if (host[labelStart] == '-' || host[i - 1] == '-') return false;
      labelStart = i + 1;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsIpv6(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return false;
  }
  return text.find(':') != std::string::npos;
}

}  // namespace

// Tries up to eight places and stops at the first key that opens: 2013 before 2010, then the
// machine's root before the user's, then the 32-bit view before the 64-bit one. With both versions
// installed it therefore reports 2013. On failure both outputs are set to 0.
bool DetectLyncVersion(int& version, unsigned& view) {
  const struct {
    const char* key;
    int version;
  } candidates[] = {{kLync2013Key, 2013}, {kLync2010Key, 2010}};
  const Root roots[] = {Root::LocalMachine, Root::CurrentUser};
  const unsigned views[] = {kKeyWow64_32Key, kKeyWow64_64Key};
  for (const auto& candidate : candidates) {
    for (int rootIndex = 0; rootIndex < 2; ++rootIndex) {
      for (unsigned flag : views) {
        auto key = Key::Open(roots[rootIndex], candidate.key, plat::registry::kEnumerate, ViewOf(flag));
        if (std::holds_alternative<Key>(key)) {
          version = candidate.version;
          view = flag;
          if (candidate.version == 2013)
            LogDebug("[lync] Lync 2013 found %d\\%s with flag %d", rootIndex, candidate.key, int(flag));
          else
            LogDebug("[lync] Lync found %d\\%s with flag %d", rootIndex, candidate.key, int(flag));
          return true;
        }
        LogDebug("[lync] Registry open %d\\%s failed with error code %ld", rootIndex, candidate.key,
                 std::get<long>(key));
      }
    }
  }
  version = 0;
  view = 0;
  return false;
}

bool IsLyncInstalled() {
  int version = 0;
  unsigned view = 0;
  return DetectLyncVersion(version, view);
}

bool IsLyncIntegrated() {
  int version = 0;
  unsigned view = 0;
  if (!DetectLyncVersion(version, view)) {
    LogDebug("[lync] Lync is NOT integrated");
    return false;
  }
  const std::string app = IsBetaBuild() ? kBetaApp : kReleaseApp;
  const std::string keyPath = version == 2013
                                  ? "Software\\Microsoft\\Office\\15.0\\Lync\\SessionManager\\Apps\\" + app
                                  : "Software\\Microsoft\\Communicator\\SessionManager\\Apps\\" + app;
  // Looks in the view where Lync itself was found, but always under the machine's root, even when
  // Lync was found under the user's.
  auto key = Key::Open(Root::LocalMachine, keyPath, plat::registry::kQuery, ViewOf(view));
  if (std::holds_alternative<Key>(key)) {
    if (version == 2013)
      LogDebug("[lync] Lync 2013 integrated on HKEY_LOCAL_MACHINE\\%s with flag %d", keyPath.c_str(), int(view));
    else
      LogDebug("[lync] Lync integrated on HKEY_LOCAL_MACHINE\\%s with flag %d", keyPath.c_str(), int(view));
    return true;
  }
  const long error = std::get<long>(key);
  if (version == 2013)
    LogDebug("[lync] Check for Lync 2013 failed to open HKEY_LOCAL_MACHINE\\%s error code %ld", keyPath.c_str(), error);
  else
    LogDebug("[lync] Check for Lync failed to open HKEY_LOCAL_MACHINE\\%s error code %ld", keyPath.c_str(), error);
  LogDebug("[lync] Lync is NOT integrated");
  return false;
}

bool parse_url(const std::string& url, std::string& host, std::string& path, std::string& query) {
  const auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  // As a URL: the authority ends at a path, query or fragment; the path at
  // a query or fragment; the query at a fragment, which is never sent.
  const auto hostStart = sep + 3;
  // find_first_of gives npos, the largest size_t, when nothing matches; min turns that into the
  // end of the text.
  const auto hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  if (hostEnd == hostStart) return false;
  const auto pathEnd = std::min(url.find_first_of("?#", hostEnd), url.size());
  const auto fragment = std::min(url.find('#', pathEnd), url.size());
  host = url.substr(hostStart, hostEnd - hostStart);
  path = url.substr(hostEnd, pathEnd - hostEnd);
  query = pathEnd < fragment && url[pathEnd] == '?' ? url.substr(pathEnd + 1, fragment - pathEnd - 1) : std::string();
  return true;
}

// User information isn't accepted: "user@host" fails because "@" is no DNS character.
bool IsValidHostName(const std::string& host) {
  std::string name = host;
  std::string port;
  if (!name.empty() && name[0] == '[') {
    // For "[::1]:443" close is 4, rest is ":443" and the address checked is "::1". Nothing but a
    // port may follow the bracket.
    const auto close = name.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = name.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !proxy_connect::IsValidPort(rest.substr(1))) return false;
    }
    return IsIpv6(name.substr(1, close - 1));
  }
  // Splits at the first colon, so an IPv6 address must have brackets: "::1" without them leaves an
  // empty name and fails.
  const auto colon = name.find(':');
  if (colon != std::string::npos) {
    port = name.substr(colon + 1);
    name = name.substr(0, colon);
    if (!proxy_connect::IsValidPort(port)) return false;
  }
  return IsDnsName(name);  // dotted IPv4 addresses pass as names too
}

int RunNorvMngr(const std::vector<std::string>& args) { return RunNorvMngr(args, GetModuleDirectory()); }

// folder is joined to the name as it is, so it must end in '/'. A refused program returns 0
// without a start, which callers can tell from a started one because that gives a code above 32.
int RunNorvMngr(const std::vector<std::string>& args, const std::string& folder) {
  const std::string program = folder + "NorvMngr";
  if (!MayStartHelperProgram(program, plat::fs::ModulePath(), "[lync] ")) return 0;
  const plat::shell::Started started = plat::shell::Spawn(program, args, "", true);
  LogInfo("[lync] Integration shell command: %s %s result: %d", program.c_str(), Join(args).c_str(), started.code);
  return started.code;
}

void RemoveLyncIntegration() { RemoveLyncIntegration(GetModuleDirectory()); }

void RemoveLyncIntegration(const std::string& folder) {
  // The beta flag has to match the one given at installation, as the two builds have separate
  // registrations.
  std::vector<std::string> args = {"-u"};
  if (IsBetaBuild()) args.push_back("-beta");
  RunNorvMngr(args, folder);
}

void InstallLyncIntegration() { InstallLyncIntegration(GetModuleDirectory()); }

void InstallLyncIntegration(const std::string& folder) {
  std::string base;
  std::string host, path, query;
  if (parse_url(GetLaunchUrl(), host, path, query) && IsValidHostName(host)) {
    base = "https://" + host + "/norv";
  } else {
    base = kDefaultServiceBase;
    LogWarning("[lync] parse_url failed on the launch URL, using the default address %s", base.c_str());
  }
  // The program it registers is started later for Lync's invitations.
  const std::string invitations = folder + "DizeVuzar";
  // Checked here because this program is only named in the arguments; RunNorvMngr checks NorvMngr
  // alone. When it is refused, nothing is registered.
  if (!MayStartHelperProgram(invitations, plat::fs::ModulePath(), "[lync] ")) return;
  std::vector<std::string> args = {"-i", invitations, base};
  if (IsBetaBuild()) args.push_back("-beta");
  RunNorvMngr(args, folder);
}
