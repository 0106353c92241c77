/*
 * Answers the client's questions about its surroundings, mostly by passing them to the platform
 * layer. The port text, the launch URL and the replaceable window and proxy sources are
 * process-wide state here. The functions that use a source copy its shared pointer under the mutex
 * and call it after the release, so slow work such as proxy discovery doesn't hold up other
 * callers. The proxy lookup gathers a candidate list from its source, and SelectProxy picks one
 * entry from it.
 */
#include "app/EnvironmentFunctions.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <vector>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "app/EnvironmentProxySource.h"
#include "app/RegistryReaders.h"
#include "log/Log.h"
#include "platform/Fs.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "platform/Tooltip.h"
#include "platform/Window.h"

namespace {

std::mutex g_mutex;  // guards the texts and sources below
std::string g_pluginPort = "4949";
std::string g_launchUrl;
std::shared_ptr<plat::IWindowInfoSource> g_windowSource;
std::shared_ptr<IProxySource> g_proxySource;

// Makes the default source on first use. The returned pointer shares ownership, so a source
// replaced by SetProxySource meanwhile lives until its current user is done.
std::shared_ptr<IProxySource> ProxySource() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_proxySource) g_proxySource = std::make_shared<EnvironmentProxySource>();
  return g_proxySource;
}

}  // namespace

std::string GetAppDataDirectory() { return plat::fs::AppDataDir(); }

std::string GetTempDirectory() { return plat::fs::TempDir(); }

std::string ModuleDirectoryOf(const std::string& modulePath) {
  const auto slash = modulePath.rfind('/');
  return slash == std::string::npos ? std::string() : modulePath.substr(0, slash + 1);
}

std::string GetModuleDirectory() {
  const std::string path = plat::fs::ModulePath();
  if (!path.empty()) return ModuleDirectoryOf(path);
  char buffer[4096];
  // getcwd fails when the folder's path doesn't fit the buffer; the result is then "".
  return getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

void CreateDirectoryPath(const std::string& path) { plat::fs::MakeDirs(path); }

int GetWindowsVersion() { return 7; }

bool IsVistaOrLater() {
  static const bool later = GetWindowsVersion() > 5;
  return later;
}

std::string WideToUtf8(const char16_t* text) {
  return text ? plat::text::Utf16ToUtf8(text) : std::string();
}

char16_t* Utf8ToWide(const std::string& text, int& outLength) {
  if (text.empty()) return nullptr;
  const std::u16string wide = plat::text::Utf8ToUtf16(text);
  auto* buffer = new char16_t[wide.size() + 1];
  wide.copy(buffer, wide.size());
  buffer[wide.size()] = u'\0';
  // Counts UTF-16 units without the terminator, so a character outside the basic plane counts as
  // two.
  outLength = static_cast<int>(wide.size());
  return buffer;
}

char16_t* Utf8ToWideNoLength(const std::string& text) {
  int ignored = 0;
  return Utf8ToWide(text, ignored);
}

std::string GetPluginPortString() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_pluginPort;
}

int GetPluginPort(int& port) {
  // The lock is taken and released inside GetPluginPortString. The port comes back both in the
  // argument and as the result.
  port = std::atoi(GetPluginPortString().c_str());
  return port;
}

void SetPluginPort(int port) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pluginPort = std::to_string(port);
}

unsigned GetNoCacheBindFlags() { return 0x2030; }

bool IsBetaFolder(const std::string& folder) { return folder.find("Norv Zederid Beta") != std::string::npos; }

bool IsBetaBuild() { return IsBetaFolder(GetModuleDirectory()); }

// Hands out the global itself, not a copy, and takes no lock. That relies on SetLaunchUrl having
// run before other threads start.
const std::string& GetLaunchUrl() { return g_launchUrl; }

void SetLaunchUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_launchUrl = url;
}

bool IsShareableTopLevelWindow(plat::WindowHandle window, plat::IWindowInfoSource& source) {
  if (window == 0) return false;
  plat::WindowInfo info;
  if (!source.Info(window, info)) return false;
  if (!info.visible || info.hasParent) return false;
  // A minimised window may have an empty rectangle and still be worth offering.
  if (info.emptyRect && !info.minimised) return false;
  const auto title = source.Title(window);
  if (!title || title->empty()) return false;
  // Compares the first 15 characters, the length of "Program Manager", so a longer title that
  // starts this way is refused too.
  if (title->compare(0, 15, "Program Manager") == 0) return false;
  if (info.toolWindow) return false;
  // A window without a class name is offered. Otherwise the name is compared with as many leading
  // characters of "MS-SDIb": "MS" is refused, while "MS-SDIb2" is longer, differs and is offered.
  const auto className = source.ClassName(window);
  if (!className || className->empty()) return true;
  // The class "MS-SDIb" and its leading parts are never offered.
  return std::string("MS-SDIb").compare(0, className->size(), *className) != 0;
}

bool IsShareableTopLevelWindow(plat::WindowHandle window) {
  std::shared_ptr<plat::IWindowInfoSource> source;
  {
    // The copy keeps the source alive while it is queried without the lock.
    std::lock_guard<std::mutex> lock(g_mutex);
    source = g_windowSource;
  }
  return source && IsShareableTopLevelWindow(window, *source);
}

void SetWindowInfoSource(std::shared_ptr<plat::IWindowInfoSource> source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_windowSource = std::move(source);
}

bool CreateTooltipWindow(plat::WindowHandle owner, plat::WindowHandle tool, const std::string& utf8) {
  if (tool == 0 || utf8.empty()) return false;
  // The new tip is made before the old one is touched, so a failure leaves the tool's present tip
  // in place.
  auto tip = std::make_unique<plat::ui::Tooltip>(owner, tool, utf8, 120);
  if (!tip->ok()) return false;
  // Never destroyed: a tip goes with the process, as the tool's would.
  static auto* tips = new std::map<plat::WindowHandle, std::unique_ptr<plat::ui::Tooltip>>();
  // Tips of tools that went, and the one replaced, end after the lock is
  // released (ended is destroyed last).
  std::vector<std::unique_ptr<plat::ui::Tooltip>> ended;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Each new tip also sweeps out the tips whose tool window is gone; without that the map would
  // keep them until the process ends. The entry for this tool goes as well, which leaves its place
  // free for the new tip.
  for (auto it = tips->begin(); it != tips->end();) {
    if (plat::ui::IsWindow(it->first) && it->first != tool) {
      ++it;
    } else {
      ended.push_back(std::move(it->second));
      it = tips->erase(it);
    }
  }
  (*tips)[tool] = std::move(tip);
  return true;
}

std::string GetIEPath() {
  return GetRegitryStringValue(plat::registry::Root::LocalMachine,
                               "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE");
}

bool open_url_in_ie(plat::WindowHandle /*owner*/, const std::string& url) {
  // Only web addresses open: a file: URL, a path or a program name would
  // start something on this machine.
  if (!plat::shell::IsWebUrl(url)) {
    LogWarning("open_url_in_ie refused a link that is not an absolute http or https URL");
    return false;
  }
  // There is no registered browser path to prefer here: the desktop's
  // opener chooses the browser.
  LogWarning("open_url_in_ie IE path is 0. Open the link with default browser");
  const plat::shell::Started started = plat::shell::OpenUrl(url);
  // By the ShellExecute convention a result up to 32 is an error, so 33 is the first success.
  if (started.code <= 32) {
    LogWarning("IDC_BUTTON_INSTALL_MANUALLY ShellExecute result is %d ", started.code);
    return false;
  }
  return true;
}

// Pieces are tried in order and the first match wins. From "http=a:80;https=b:443" the https flag
// gets "b:443". A piece without '=' serves both schemes, so "c:8080;https=b:443" gives "c:8080"
// either way. The '=' in the key matters: it keeps "http=" from matching inside "https=".
std::string SelectProxy(const std::string& list, bool https) {
  const std::string key = https ? "https=" : "http=";
  std::istringstream in(list);
  std::string piece;
  while (std::getline(in, piece, ';')) {
    if (piece.empty()) continue;
    if (piece.find('=') == std::string::npos) return piece;
    const auto at = piece.find(key);
    if (at != std::string::npos) return piece.substr(at + key.size());
  }
  return {};
}

// A discovered list replaces the static one only when it isn't empty, so a discovery that fails or
// finds nothing falls back to the static list. A failed ReadConfig is logged and doesn't end the
// lookup. With no candidates at all the result is "", a direct connection.
std::string GetProxyServer2(const std::string& url, bool https, IProxySource& source) {
  LogDebug("GetProxyServer2 url %s  https %d", url.c_str(), https ? 1 : 0);
  std::string candidates;
  IProxySource::Config config;
  int error = 0;
  if (source.ReadConfig(url, config, error)) {
    if (!config.staticList.empty()) {
      candidates = config.staticList;
      LogDebug("GetProxyServer2 WinHttpGetIEProxyConfigForCurrentUser temp_result %s ", candidates.c_str());
    }
  } else {
    LogError("WinHttpGetIEProxyConfigForCurrentUser error code %d", error);
  }
  if (config.automatic) {
    std::string discovered;
    if (source.Automatic(url, discovered, error)) {
      if (!discovered.empty()) {
        candidates = discovered;
        LogDebug("GetProxyServer2 WinHttpGetProxyForUrl temp_result %s ", candidates.c_str());
      }
    } else {
      LogError("WinHttpGetProxyForUrl error code %d", error);
    }
  }
  return SelectProxy(candidates, https);
}

std::string GetProxyServer2(const std::string& url, bool https) {
  // The temporary shared pointer lives until the call returns, which keeps the source valid
  // throughout the lookup.
  return GetProxyServer2(url, https, *ProxySource());
}

bool GetProxyLogin(const std::string& proxy, bool https, std::string& user, std::string& password) {
  // Clearing first means an empty proxy, for which the source isn't asked, can't leave an earlier
  // login in the caller's strings.
  user.clear();
  password.clear();
  return !proxy.empty() && ProxySource()->Login(proxy, https, user, password);
}

void SetProxySource(std::shared_ptr<IProxySource> source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Setting null brings the default back: ProxySource makes a new environment source on its next
  // call.
  g_proxySource = std::move(source);
}
