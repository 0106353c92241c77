#include "launchers/starter/LauncherWorker.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "gui/UpdaterSettings.h"
#include "launchers/starter/DesktopShortcuts.h"
#include "launchers/starter/InstallError.h"
#include "launchers/starter/LaunchUrlReply.h"
#include "log/LogFunctions.h"
#include "platform/DomainList.h"
#include "platform/Fs.h"
#include "platform/Process.h"
#include "platform/Shell.h"
#include "platform/Text.h"

namespace launcher {

namespace {

// The token goes into a query: every byte but the unreserved ones encoded,
// so a token can neither end the parameter nor add one.
std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

constexpr char kDownloadFolderPrefix[] = "launcher-";
constexpr char kRunLockPrefix[] = "starter-run-";

int OpenFolder(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A run that was killed (or crashed, or lost its power) never cleared its
// download folder, and each such run would leave a package behind in the
// private folder for good.
void ClearAbandonedDownloadFolders(const std::string& temp) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
    if (entry.path().filename().string().rfind(kDownloadFolderPrefix, 0) != 0) continue;
    if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
    const int fd = OpenFolder(entry.path().string());
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) std::filesystem::remove_all(entry.path(), error);
    ::close(fd);
  }
}

// The parts of the launcher's file name (its stem):
// <name>_<token>[_<environment>].
struct NameParts {
  bool named = false;  // false for the built name PC_Starter and names without a token part
  std::size_t tokenAt = 0;
  std::size_t tokenSize = 0;
  std::string environment;  // lower case

  bool HasToken(const std::string& name) const {
    return named && tokenSize > 0 && !plat::text::AsciiEqualNoCase(name.substr(tokenAt, tokenSize), "launcher");
  }
};

NameParts SplitName(const std::string& name) {
  NameParts parts;
  const std::size_t underscore = name.find('_');
  if (underscore == std::string::npos || underscore + 1 == name.size() ||
      plat::text::AsciiEqualNoCase(name, "PC_Starter")) {
    return parts;
  }
  parts.named = true;
  parts.tokenAt = underscore + 1;
  const std::size_t second = name.find('_', parts.tokenAt);
  if (second != std::string::npos) parts.environment = plat::text::AsciiLower(name.substr(second + 1));
  parts.tokenSize = (second == std::string::npos ? name.size() : second) - parts.tokenAt;
  return parts;
}

// An address as the log shows it: without its query, which may carry a
// token or a signature.
std::string ShownAddress(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

const char* ReplyProblem(int result) {
  switch (result) {
    case 2:
      return "an empty reply";
    case 3:
      return "a reply that is no JSON object";
    case 4:
      return "a reply without a numeric code";
    case 5:
      return "a code other than 200";
    case 6:
      return "installer paths that are no object";
    default:
      return "an unusable reply";
  }
}

}  // namespace

LauncherWorker::LauncherWorker(LauncherSettings settings, std::string modulePath, ILauncherWindow& window)
    : settings_(std::move(settings)),
      modulePath_(std::move(modulePath)),
      window_(window),
      urlMon_(CURLMon::Options{settings_.updater.caFile, settings_.updater.caPath, settings_.updater.releaseKey}) {}

LauncherWorker::~LauncherWorker() {
  if (!downloadFolder_.empty()) {
    std::error_code error;
    std::filesystem::remove_all(downloadFolder_, error);
  }
  if (downloadFolderLock_ >= 0) ::close(downloadFolderLock_);
  ReleaseRunLock();
}

void LauncherWorker::ReleaseRunLock() {
  if (runLock_ < 0) return;
  // Gone while still locked: a run that opens the name next makes a new one.
  ::unlink(runLockPath_.c_str());
  ::close(runLock_);
  runLock_ = -1;
}

// The same launcher started twice (a double click) would download and
// install twice at once, and the install that loses the race for the
// package system would report a failure while the other succeeds.
bool LauncherWorker::TakeRunLock() {
  const std::string temp = plat::fs::TempDir();
  if (temp.empty()) return true;  // the download tells of the missing folder
  std::error_code error;
  std::string key = std::filesystem::weakly_canonical(modulePath_, error).string();
  if (error) key = modulePath_;
  char name[32];
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(key));
  const std::string path = temp + kRunLockPrefix + name;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    // A run ending between our open and our lock unlinks the file we lock:
    // that lock keeps no later start out, the file now under the name does.
    struct stat held {};
    struct stat named {};
    const bool gone =
        ::lstat(path.c_str(), &named) != 0
            ? errno == ENOENT
            : ::fstat(fd, &held) == 0 && (named.st_dev != held.st_dev || named.st_ino != held.st_ino);
    if (gone) {
      ::close(fd);
      continue;
    }
    runLockPath_ = path;
    runLock_ = fd;
    return true;
  }
}

bool LauncherWorker::ParseModuleName(std::string& token, std::string& base) const {
  const std::string name = std::filesystem::path(modulePath_).stem().string();
  const NameParts parts = SplitName(name);
  // Under its built name the program is the plain launcher, which must
  // neither ask for the token "Starter" nor delete itself.
  if (!parts.named) {
    if (base.empty()) base = settings_.production;
    return false;
  }
  if (parts.environment == "main") {
    base = settings_.main;
  } else if (parts.environment == "intg") {
    base = settings_.integration;
  } else if (parts.environment == "pprd") {
    base = settings_.preproduction;
  }
  if (base.empty()) base = settings_.production;
  // "Meet__intg" names an environment but no token: the plain launcher,
  // which must neither ask for an empty token nor delete itself.
  if (!parts.HasToken(name)) {
    token.clear();
    return false;
  }
  token = name.substr(parts.tokenAt, parts.tokenSize);
  return true;
}

std::string LauncherWorker::HideToken(const std::string& modulePath) {
  const std::string name = std::filesystem::path(modulePath).stem().string();
  const NameParts parts = SplitName(name);
  if (!parts.HasToken(name)) return modulePath;
  const std::size_t slash = modulePath.rfind('/');
  const std::size_t at = (slash == std::string::npos ? 0 : slash + 1) + parts.tokenAt;
  std::string hidden = modulePath;
  hidden.replace(at, parts.tokenSize, parts.tokenSize, '*');
  return hidden;
}

int LauncherWorker::QueryLaunchUrl(const std::string& token, const std::string& base, std::string& launchUrl,
                                   std::string& installerUrl) {
  // The query's address carries the launch token: the log names the
  // service only.
  const int error = urlMon_.OpenStream(base + "/json/getLaunchUrl?launch_token=" + PercentEncode(token));
  if (error != 0) {
    lastError_ = error;
    LogWarning("Launcher: the launch URL could not be had from %s: %s", ShownAddress(base).c_str(),
               urlMon_.ErrorText().c_str());
    return -1;
  }
  if (urlMon_.GetState() != CURLMon::kCompleted) return -1;  // cancelled
  const int result = ReadLaunchUrlReply(urlMon_.Reply(), launchUrl, installerUrl);
  if (result != 0) {
    LogWarning("Launcher: the launch URL query to %s got %s", ShownAddress(base).c_str(),
               ReplyProblem(result));
  }
  return result;
}

std::string LauncherWorker::PackagePath(int& error) {
  error = 0;
  if (downloadFolder_.empty()) {
    const std::string temp = plat::fs::TempDir();
    if (temp.empty()) return "";
    ClearAbandonedDownloadFolders(temp);
    // Another run clearing at this moment may take a new folder before its
    // lock is ours: a folder gone by the time the lock is held is not used.
    for (int attempt = 0; attempt < 3 && downloadFolder_.empty(); ++attempt) {
      std::string pattern = temp + kDownloadFolderPrefix + "XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        // A full or read-only folder: the user hears that, not a refusal.
        error = errno;
        LogError("Launcher: cannot make a folder for the package in %s: %s", temp.c_str(),
                 FormatErrno(error).c_str());
        return "";
      }
      const int fd = OpenFolder(pattern);
      struct stat st {};
      if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
        downloadFolder_ = pattern;
        downloadFolderLock_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      } else {
        error = errno;
        ::rmdir(pattern.c_str());
      }
    }
    if (downloadFolder_.empty()) return "";
  }
  return downloadFolder_ + "/~NorvInstall.msi";
}

int LauncherWorker::DownloadDefaultInstaller(const std::string& base, std::string& address, std::string& packagePath) {
  address = base + "/downloads/Norv_Zederid.msi";
  return DownloadInstaller(address, packagePath);
}

int LauncherWorker::DownloadInstaller(const std::string& url, std::string& packagePath) {
  // Only packages of the service's own hosts; anything else counts as a
  // download that failed.
  const std::string host = HttpsHostOf(url);
  if (host.empty() || !plat::http::HostInDomains(host, settings_.updater.domains)) {
    lastError_ = kNameNotResolved;
    LogWarning("Launcher: the package address %s is no https address of an allowed host",
               ShownAddress(url).c_str());
    return -1;
  }
  int folderError = 0;
  packagePath = PackagePath(folderError);
  if (packagePath.empty()) {
    lastError_ = folderError != 0 ? folderError : EACCES;
    LogError("Launcher: no private folder to download the package into");
    return -1;
  }
  std::remove(packagePath.c_str());
  window_.StartTimer(kProgressTimer, kProgressTimerMs);
  window_.SetBannerText("Downloading Norv...");
  window_.Send(kMsgRepaint);
  const int error = urlMon_.DownloadToFile(url, packagePath);
  window_.StopTimer(kProgressTimer);
  if (error != 0) {
    lastError_ = error;
    LogWarning("Launcher: the download of %s failed: %s", ShownAddress(url).c_str(),
               urlMon_.ErrorText().c_str());
    return -1;
  }
  window_.Post(kMsgDownloadFinished, 0, 0);
  return 0;
}

int LauncherWorker::RunMsiexec(const std::string& packagePath, const std::string& launchUrl,
                               const std::string& uiSwitch) {
  const std::string& installer = settings_.updater.installer;
  if (installer.empty()) {
    lastError_ = ENOENT;
    return -1;
  }
  errno = 0;
  // The installer shares the folder's lock (as its descriptor 3): should
  // this launcher die, its package stays while the installer reads it.
  plat::proc::SpawnOptions options;
  options.passFd = downloadFolderLock_;
  // A bare name is looked up as the client's updater looks it up, never in
  // the folder the user started the launcher from (where it was downloaded).
  options.searchPath = true;
  const pid_t pid = plat::proc::Spawn({installer, packagePath, uiSwitch, "LAUNCH_URL=" + launchUrl}, options);
  if (pid <= 0) {
    lastError_ = errno != 0 ? errno : ENOENT;
    return -1;
  }
  if (auto status = plat::proc::WaitForEnd(pid)) return InstallerCode(*status);
  // Reaped elsewhere: how the installer ended is not known.
  lastError_ = ECHILD;
  return -1;
}

int LauncherWorker::RunInstaller(const std::string& packagePath, const std::string& launchUrl) {
  int code = RunMsiexec(packagePath, launchUrl, "/qn");
  if (code == 0) return 0;
  // A failed quiet install gets one more try where the user sees it; that
  // try's outcome is the run's. A user who cancelled meanwhile gets none:
  // the failure stands.
  if (code == kInstallFailure && !urlMon_.Cancelled()) {
    LogWarning("Launcher: the quiet install failed: %s; trying again in view",
               InstallErrorDetail(code, true).c_str());
    code = RunMsiexec(packagePath, launchUrl, "/qb");
    if (code == 0) return 0;
  }
  if (code != -1) lastError_ = code;
  LogError("Launcher: the installer \"%s\" failed: %s", settings_.updater.installer.c_str(),
           InstallErrorDetail(lastError_, true).c_str());
  return 2;
}

int LauncherWorker::UpdateShortcuts(const std::string& base) {
  const std::string arguments = base + "/norv";
  const std::string desktop = DesktopFolder();
  if (desktop.empty()) return -1;
  const std::string onDesktop = FindShortcut(desktop);
  if (onDesktop.empty()) return -2;
  SetShortcutArguments(onDesktop, arguments);
  const std::string programs = ProgramsFolder();
  if (programs.empty()) return -1;
  const std::string inMenu = FindShortcut(programs + "/Norv Zederid");
  if (inMenu.empty()) return -2;
  SetShortcutArguments(inMenu, arguments);
  return 0;
}

int LauncherWorker::WorkerThread() {
  if (!TakeRunLock()) {
    LogInfo("Launcher: %s runs already; this start leaves the work to it", HideToken(modulePath_).c_str());
    return 0;
  }
  const int result = Work();
  ReleaseRunLock();
  return result;
}

int LauncherWorker::Work() {
  std::string token;
  std::string base;
  std::string launchUrl;
  std::string installerUrl;
  if (ParseModuleName(token, base)) {
    tokenFound_ = true;
    QueryLaunchUrl(token, base, launchUrl, installerUrl);
  }
  // The user ended the run while the service was asked.
  if (urlMon_.Cancelled()) return 0;
  if (!launchUrl.empty()) {
    const std::string checked = ValidatedLaunchUrl(launchUrl, settings_.updater.domains);
    if (checked.empty()) {
      LogWarning("Launcher: the launch URL is not an https address of an allowed host; installing without it");
    }
    launchUrl = checked;
  }

  std::string address;
  std::string packagePath;
  int result = -1;
  if (!installerUrl.empty()) {
    address = installerUrl;
    result = DownloadInstaller(installerUrl, packagePath);
    if (result != 0 && !urlMon_.Cancelled()) result = DownloadDefaultInstaller(base, address, packagePath);
  } else {
    result = DownloadDefaultInstaller(base, address, packagePath);
  }
  if (urlMon_.GetState() == CURLMon::kCancelled || urlMon_.Cancelled()) return 0;
  if (result != 0) {
    LogError("Launcher: no package could be downloaded; %s opens in the browser",
             ShownAddress(address).c_str());
    if (!plat::shell::OpenUrl(address).ok) window_.Post(kMsgInstallError, lastError_, 1);
    return 0;
  }
  if (RunInstaller(packagePath, launchUrl) != 0) {
    window_.Post(kMsgInstallError, lastError_, 1);
    return 0;
  }
  UpdateShortcuts(base);
  return 1;
}

void LauncherWorker::DeleteSelf() {
  // A running program's file can go at once here; nothing waits for the
  // process to end.
  if (tokenFound_ && !modulePath_.empty()) ::unlink(modulePath_.c_str());
}

}  // namespace launcher
