#pragma once
// Free functions through which the client asks about its surroundings:
// folders, text conversion, the web UI's port, the launch URL, windows worth
// sharing, opening links and the proxy for a URL. Paths use '/'. Any thread
// may call them unless a function says otherwise.

#include <memory>
#include <string>

#include "platform/WindowInfoSource.h"

class IProxySource;

// $XDG_CONFIG_HOME or ~/.config, without a trailing '/'; "" when unknown.
std::string GetAppDataDirectory();
// The private per-user temporary folder with its trailing '/'; "" when it
// can't be made safe.
std::string GetTempDirectory();
// The executable's folder with its trailing '/'; the current folder (no
// trailing '/') when the executable can't be named.
std::string GetModuleDirectory();
// The folder part of a module path, up to and including its last '/';
// "" for a path without one.
std::string ModuleDirectoryOf(const std::string& modulePath);
void CreateDirectoryPath(const std::string& path);

// The version the client's version tests compare against: 7, the newest it
// knows, since every desktop facility they ask for exists here.
int GetWindowsVersion();
bool IsVistaOrLater();

// "" for null.
std::string WideToUtf8(const char16_t* text);
// A new[]-allocated UTF-16 copy with a terminating zero (the caller frees it
// with delete[]) and its length in outLength; null for "" (outLength then
// stays as it was).
char16_t* Utf8ToWide(const std::string& text, int& outLength);
char16_t* Utf8ToWideNoLength(const std::string& text);

// The local command port of the web UI as text ("4949" at start). The web
// UI bridge sets it once it listens.
std::string GetPluginPortString();
int GetPluginPort(int& port);
void SetPluginPort(int port);

// The download flags that bypass caches (newest version, no cache write,
// no-cache pragma).
unsigned GetNoCacheBindFlags();

bool IsBetaBuild();
// True when folder contains "Norv Zederid Beta" (case-sensitive).
bool IsBetaFolder(const std::string& folder);

// The first non-option argument of the command line; start-up stores it
// before other threads run.
const std::string& GetLaunchUrl();
void SetLaunchUrl(const std::string& url);

// Whether the share menu offers a window. Uses the source installed with
// SetWindowInfoSource (none: every window is refused). GUI thread.
bool IsShareableTopLevelWindow(plat::WindowHandle window);
bool IsShareableTopLevelWindow(plat::WindowHandle window, plat::IWindowInfoSource& source);
void SetWindowInfoSource(std::shared_ptr<plat::IWindowInfoSource> source);

// A balloon tip with the text over tool (at most 120 pixels wide), owned by
// owner; it lasts as long as the process (a later tip for the same tool
// replaces it). False without a tool or a text, or when no tip can be made.
// On the tool's GUI thread.
bool CreateTooltipWindow(plat::WindowHandle owner, plat::WindowHandle tool, const std::string& utf8);

// The registered browser path of the machine root; "" when none.
std::string GetIEPath();
// Opens an absolute http or https URL in the desktop's browser, the URL
// being one argument of the opener. Anything else is refused with a WARN
// line. True when the opener started.
bool open_url_in_ie(plat::WindowHandle owner, const std::string& url);

// The proxy for a URL, or "" for a direct connection: "host:port" for an
// HTTP proxy, "scheme://host:port" for another ("https://" for one spoken to
// over TLS; plat::http::ParseProxyUrl reads it). Uses the
// source installed with SetProxySource (by default the environment's).
// Blocks while discovery runs.
std::string GetProxyServer2(const std::string& url, bool https);
std::string GetProxyServer2(const std::string& url, bool https, IProxySource& source);
// The login the installed source gives the proxy GetProxyServer2 named for
// a URL of the scheme (the user and password in the proxy variable that
// named it), as the other HTTP clients of the process use it; false when it
// gives none.
bool GetProxyLogin(const std::string& proxy, bool https, std::string& user, std::string& password);
// The first qualifying piece of a candidate list for the flag.
std::string SelectProxy(const std::string& list, bool https);
void SetProxySource(std::shared_ptr<IProxySource> source);
