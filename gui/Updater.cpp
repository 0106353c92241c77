/*
 * Runs the client's update check on a worker thread: it fetches the remote configuration, brings
 * an outdated Flash Player up to date, then downloads the signed client package and starts its
 * installer. Start or CheckNow launches Work, and each step runs only if the one before lets it.
 * The worker talks to the GUI by posted messages, and for a progress window it waits until the GUI
 * reports it open through OnProgressWindowOpened. Stop and the destructor raise abandon_, which
 * the downloads, the waits and the message box all heed. mutex_ guards the hand-over of abandon_,
 * progressOpened_ and messageBox_; finished_ records that the check's end has been reported.
 */
#include "gui/Updater.h"

// The library's templates, instantiated here for plain 8-bit text (Debian
// keeps their bodies behind SI_IMPLEMENTATION).
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/CrashDump.h"
#include "app/EnvironmentFunctions.h"
#include "app/ProgramVersion.h"
#include "app/RunNorvShare.h"
#include "gui/FlashPlayerProbe.h"
#include "gui/GuiMessages.h"
#include "gui/PackageInstaller.h"
#include "gui/PluginVersion.h"
#include "gui/UpdateDownload.h"
#include "log/Log.h"
#include "net/UrlMoniker.h"
#include "platform/MessageBox.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "platform/Window.h"
#include "utilities/IniFile.h"

namespace {

// These file names are appended to tempDir as they are, so tempDir has to end with a separator.
const char kConfigName[] = "NorvConfig.ini";
const char kPackageName[] = "Norv_Zederid.msi";
const char kInstallLogName[] = "Norv_Zederid_Install.log";
const char kFlashInstallerName[] = "fpinstall";
// Relative to the web server's root, because UpgradeClient puts the slash in front; a leading
// slash here would be refused by IsPackagePath.
const char kDefaultPackagePath[] = "downloads/Norv_Zederid.msi";

const char kUpdateFailedCaption[] = "Update Failed";
const char kDownloadFailedText[] =
    "The update could not be downloaded. Norv Zederid goes on with the installed version.";
const char kNotSignedText[] =
    "The downloaded update is not signed by the release key of Norv Zederid, so it was not installed. "
    "Norv Zederid goes on with the installed version.";
const char kNotStartedText[] = "The update could not be installed. Norv Zederid goes on with the installed version.";
// This text and the next are shown for a manual check only; the automatic one logs the failure and
// goes on without a box.
const char kNotReachedText[] =
    "The update service could not be reached, so no update was looked for. Norv Zederid goes on with the "
    "installed version.";
const char kNotReadText[] =
    "The update service's answer could not be read, so no update was looked for. Norv Zederid goes on with the "
    "installed version.";

// Progress stages of the dialog's messages.
constexpr std::intptr_t kStageClient = 1;
constexpr std::intptr_t kStageFlash = 2;
// Sent once with position 100, after the installer has been downloaded and before it is spawned.
// Stages start at 1 because DownloadSigned takes 0 as "report no progress".
constexpr std::intptr_t kStageFlashDone = 3;

plat::ui::Message MakeMessage(std::uint32_t id, std::uintptr_t wparam, std::intptr_t lparam = 0) {
    plat::ui::Message m;
    m.id = id;
    m.wparam = wparam;
    m.lparam = lparam;
    return m;
}

// wwwServer names a host, with a port perhaps, and nothing else: no path,
// user information or scheme that could send the download elsewhere.
bool IsServerName(const std::string& server) {
    // "user@host" or "host/dir" fails at the first test; a name that passes must still give a host
    // when read as an https address.
    return server.find_first_of("/?#@\\") == std::string::npos && !HttpsHostOf("https://" + server).empty();
}

// A path on the web server: no scheme, no way up, nothing that ends the
// path early.
bool IsPackagePath(const std::string& path) {
    // "downloads/Norv_Zederid.msi" passes. Two dots in a row are refused wherever they stand, so
    // "a/../b" fails and so does a file named "a..b".
    if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos) return false;
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Refuses control characters, the space, DEL and non-ASCII bytes, besides the characters
        // with a meaning of their own in an address. Nothing is escaped later, so the path goes
        // into the URL exactly as it passed here.
        if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '#' || c == '\\' || c == '"' || c == ':') return false;
    }
    return true;
}

// The Flash installer's address is given as host and path without a scheme.
std::string FlashInstallerUrl(const std::string& configured) {
    if (configured.find("://") != std::string::npos) return configured;
    return "https://" + configured;
}

// Asks the kernel for its machine name instead of testing the width of this build. If uname fails
// the machine counts as 32-bit, which selects exeUpgradeUrl over exeUpgradeUrl64.
bool MachineIs64Bit() {
    utsname name{};
    if (::uname(&name) != 0) return false;
    const std::string machine = name.machine;
    return machine == "x86_64" || machine == "aarch64";
}

// Closes the box's window from Stop; the box runs on the worker, above the
// meeting window.
class WorkerBox : public plat::ui::DialogHandler {
public:
    explicit WorkerBox(std::function<void(plat::ui::WindowId)> opened) : opened_(std::move(opened)) {}
    void OnInit(plat::ui::Dialog& dialog) override {
        plat::ui::Place(dialog.window(), std::nullopt, plat::ui::ZOrder::Topmost);
        opened_(dialog.window());
    }

private:
    // Called on the thread that runs the box, as soon as its window exists; this is how TellUser
    // learns the id that Abandon needs for closing it.
    std::function<void(plat::ui::WindowId)> opened_;
};

// The failure lines give the result as a bare hex number, which mixes HTTP
// statuses (a 404 reads "194"), the transfer library's codes and the
// download's own: the reason in words, without the address's query.
void LogFailedDownload(const std::string& url, int result, int fileError, std::uint64_t received) {
    // For an address without a query find gives npos, and substr then keeps the whole of it.
    LogWarning("Updater : the download of %s failed: %s", url.substr(0, url.find('?')).c_str(),
               sswtl::DownloadFailureText(result, fileError, received).c_str());
}

}  // namespace

Updater::Environment Updater::ClientEnvironment() {
    Environment env;
    env.settings = UpdaterSettings::FromIni(iniFile::Instance());
    env.programVersion = GetProgramVersion();
    env.tempDir = GetTempDirectory();
    env.flashProbe = std::make_shared<NoFlashPlayerProbe>();
    // Built from env.settings, so the settings must be filled in before this line.
    env.installer = std::make_shared<ProgramInstaller>(env.settings.installer);
    env.removeCrashFilter = [] { RemoveCrashDumpFilter(); };
    // Like the end of the process on the other system: every thread stops
    // where it is; the log is written straight to its file already.
    env.exitProcess = [](int status) { ::_exit(status); };
    env.tickCount = [] {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        // Milliseconds cut to 32 bits wrap to 0 after about 49.7 days. That does no harm, since
        // Query only needs a number that changes, not one that grows.
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    };
    env.is64Bit = MachineIs64Bit();
    return env;
}

// Starts no thread; that is left to Start and CheckNow. A connection option that cannot be set is
// logged and otherwise ignored, so construction goes on.
Updater::Updater(WindowId notify, std::string launchParameter, bool skipUpdate, Environment environment)
    : notify_(notify),
      launchParameter_(std::move(launchParameter)),
      skipUpdate_(skipUpdate),
      env_(std::move(environment)) {
    if (urlmon::SetOption(urlmon::CONNECT_TIMEOUT, 30000)) {
        LogInfo("[URLMON] SetConnectionOption INTERNET_OPTION_CONNECT_TIMEOUT %d", 30000);
    } else {
        LogWarning("Setting INTERNET_OPTION_CONNECT_TIMEOUT failed");
    }
    if (urlmon::SetOption(urlmon::CONNECT_RETRIES, 5)) {
        LogInfo("[URLMON] SetConnectionOption INTERNET_OPTION_CONNECT_RETRIES %d", 5);
    } else {
        LogWarning("Setting INTERNET_OPTION_CONNECT_RETRIES failed");
    }
}

// Abandon has to come before the join, or the join could wait for a whole download or for the user
// to close a box. Without the join, destroying a joinable std::thread would end the process.
Updater::~Updater() {
    Abandon();
    if (worker_.joinable()) worker_.join();
}

// Returns false when a check is already running or the thread cannot be created. finished_ is not
// reset here: a manual check that follows a finished automatic one runs with it still set, and
// Stop and Work take that into account.
bool Updater::Start(bool manual) {
    if (running_) {
        LogInfo("Updater : an update check is already running; not starting another");
        return false;
    }
    // The previous worker has ended; its thread only needs joining.
    if (worker_.joinable()) worker_.join();
    {
        // Clears what the last check left behind: an old Stop would cancel the new check at once,
        // and an old window report would be taken for the new window's.
        std::lock_guard<std::mutex> lock(mutex_);
        abandon_ = false;
        progressOpened_ = false;
    }
    // Set before the thread exists. Set afterwards, it could overwrite the false of a worker that
    // had already ended, and every later check would be refused.
    running_ = true;
    try {
        worker_ = std::thread([this, manual] {
            plat::thread::SetCurrentName("Updater");
            Work(manual);
            running_ = false;
        });
    } catch (const std::system_error& e) {
        running_ = false;
        LogError("Updater : cannot start the update check: %s", e.what());
        // The automatic check ends as a failed one: the client goes on with
        // the installed version instead of waiting for an end never posted.
        if (!manual) Fail();
        return false;
    }
    return true;
}

bool Updater::CheckNow(const std::string& latestVersion) {
    if (running_) {
        LogInfo("Updater : an update check is already running; not starting another");
        return false;
    }
    // The worker reads latestVersion_ without a lock, so it may be written only while no worker
    // runs; that is why running_ is tested here as well as in Start.
    latestVersion_ = latestVersion;
    return Start(true);
}

void Updater::Stop(bool quitting) {
    LogInfo("Updater : Stopping worker thread");
    if (finished_) {
        LogInfo("Updater : Already stopped.");
        // A manual check after the automatic one has reported: its Cancel
        // ends it too, or the update would install all the same.
        if (quitting || running_) Abandon();
        return;
    }
    Abandon();
    finished_ = true;
    // Posted directly, because PostToNotify refuses everything once Abandon has set abandon_. The
    // worker's own end message is dropped for the same reason, so it cannot follow this one.
    plat::ui::Post(notify_, MakeMessage(sswtl::tray::kUpdaterFinished, 0));
}

void Updater::Abandon() {
    WindowId box = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Changed under the lock so that a worker which has just tested its wait condition, but
        // does not sleep yet, cannot miss the notification. The same lock pairs with TellUser:
        // either the box's id is already here to be closed, or the box finds abandon_ set when it
        // opens.
        abandon_ = true;
        box = messageBox_;
    }
    wake_.notify_all();
    if (box) plat::ui::Post(box, MakeMessage(plat::ui::kMsgClose, 0));
}

void Updater::OnProgressWindowOpened(WindowId window) {
    // Stored before progressOpened_ is set, so the worker finds the window's id when it wakes and
    // its first progress message has a target.
    progressWindow_ = window;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        progressOpened_ = true;
    }
    wake_.notify_all();
}

void Updater::OnProgressWindowClosed(WindowId window) {
    WindowId expected = window;
    // Clears the id only if it is still this window's. If window 5 reports its closing after
    // window 9 has opened, 5 does not match and 9 stays the target.
    progressWindow_.compare_exchange_strong(expected, 0);
}

bool Updater::PostToNotify(std::uint32_t id, std::uintptr_t wparam) {
    // Under the lock, so that once Stop has abandoned the work nothing of
    // the worker's reaches the GUI any more.
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandon_) return false;
    return plat::ui::Post(notify_, MakeMessage(id, wparam));
}

void Updater::PostToProgress(std::uint32_t id, std::uintptr_t wparam, std::intptr_t lparam) {
    // Read once, so the test and the post use the same id even if the GUI thread changes it in
    // between. With no window open the message is dropped.
    const WindowId window = progressWindow_;
    if (window && !abandon_) plat::ui::Post(window, MakeMessage(id, wparam, lparam));
}

// wparam is 1 when an installation has been started and 0 when the client goes on with the
// installed version. finished_ is set before the post, so a Stop made in answer to the message
// already sees the check as reported.
void Updater::Finish(int wparam) {
    LogInfo("Updater : Updater Done");
    finished_ = true;
    PostToNotify(sswtl::tray::kUpdaterFinished, static_cast<std::uintptr_t>(wparam));
}

// The GUI gets the same message as from Finish(0); only the log tells a failure from an update
// that was not needed.
void Updater::Fail() {
    LogError("Updater : Plugin upgrade failed");
    finished_ = true;
    PostToNotify(sswtl::tray::kUpdaterFinished, 0);
}

bool Updater::WaitForProgressWindow(std::uint32_t message) {
    // Has to run before the lock below is taken, since PostToNotify locks the same non-recursive
    // mutex. A window that opens before the wait begins is not missed: progressOpened_ is set by
    // then and the wait returns at once.
    if (!PostToNotify(message, 0)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return progressOpened_ || abandon_; });
    // False covers both an abandoned check and a message that could not be posted, so callers that
    // must report a failure ask Abandoned() to tell them apart.
    if (abandon_) return false;
    // Used up here, because one check can open two windows: the Flash Player's, then the client's.
    progressOpened_ = false;
    return true;
}

// True when the full second has passed, false as soon as the work is abandoned; the predicate
// keeps spurious wake-ups from ending the wait early.
bool Updater::WaitSecond() {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::seconds(1), [this] { return abandon_.load(); });
}

// A tick count of 123456 gives "?123456". The changing query makes each request a new address to
// caches that go by the full URL.
std::string Updater::Query() { return "?" + std::to_string(env_.tickCount ? env_.tickCount() : 0); }

void Updater::Work(bool manual) {
    // An exception leaving the thread's function would end the process, so both handlers turn it
    // into a log line. The automatic check still reports its end, unless it already has; a second
    // end message would otherwise reach the GUI.
    try {
        if (!LoadConfiguration(manual)) return;
        if (manual) {
            CheckClientVersion(true);
        } else if (CheckFlashPlayer()) {
            CheckClientVersion(false);
        }
    } catch (const std::exception& e) {
        LogError("Updater : %s", e.what());
        if (!manual && !finished_) Fail();
    } catch (...) {
        LogError("Updater : unknown exception");
        if (!manual && !finished_) Fail();
    }
}

// ---- the remote configuration

bool Updater::LoadConfiguration(bool manual) {
    LogInfo("Launched with param %s", RedactArgument(launchParameter_).c_str());
    const std::string base = ChooseBaseAddress(launchParameter_, env_.settings);
    const std::string url = base + "/swf/" + "config.ini" + Query();
    LogInfo("Loading config from %s", url.c_str());
    const std::string file = env_.tempDir + kConfigName;
    LogInfo("Saving config to %s", file.c_str());

    int fileError = 0;
    std::uint64_t received = 0;
    sswtl::DownloadOptions options{env_.settings.caFile, env_.settings.caPath, {}};
    options.fileError = &fileError;
    options.received = &received;
    // An empty tempDir would make the path relative to the working directory, so no download is
    // tried and the case is logged below as ENOENT.
    const int result = env_.tempDir.empty() ? sswtl::kDownloadFileError
                                            : sswtl::DownloadToFile(url, file, options, nullptr, &abandon_);
    // Tested before the result: whoever abandoned the work needs no report, and a cancelled
    // download is not to be logged as a failure.
    if (Abandoned()) return false;
    if (result != sswtl::kDownloadOk) {
        LogError("Updater URLDownloadToFile %s  %s failed %x", url.c_str(), file.c_str(), result);
        LogFailedDownload(url, result, env_.tempDir.empty() ? ENOENT : fileError, received);
        ConfigurationFailed();
        // The user who asked for the check waits for its answer.
        if (manual) TellUser(kNotReachedText, kUpdateFailedCaption);
        return false;
    }
    // The arguments turn off UTF-8, multiple keys and multi-line values; of a key given twice, the
    // later value counts.
    CSimpleIniA ini(false, false, false);
    const SI_Error loaded = ini.LoadFile(file.c_str());
    if (loaded != SI_OK) {
        LogError("Loading config file failed: %d", static_cast<int>(loaded));
        ConfigurationFailed();
        if (manual) TellUser(kNotReadText, kUpdateFailedCaption);
        return false;
    }
    // The map outlives a check, so a key the server no longer sends would otherwise keep its old
    // value.
    config_.clear();
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys("", keys);
    for (const auto& key : keys) {
        const char* value = ini.GetValue("", key.pItem, "");
        // Stored in lower case, as Config looks them up, so the spelling of a key's letters does
        // not matter.
        config_[plat::text::AsciiLower(key.pItem)] = value ? value : "";
    }
    webServer_ = Config("wwwServer", "");
    // The only check of the name: UpgradeClient later puts webServer_ into the package's address
    // as it stands.
    if (webServer_.empty() || !IsServerName(webServer_)) {
        LogError("Updater : Cannot read configuration");
        Fail();
        if (manual) TellUser(kNotReadText, kUpdateFailedCaption);
        return false;
    }
    return true;
}

void Updater::ConfigurationFailed() {
    LogError("Updater : Cannot load remote configuration");
    LogError("Updater : Plugin upgrade failed to retrieve config file");
    finished_ = true;
    PostToNotify(sswtl::tray::kUpdaterFinished, 0);
}

// The fallback stands in for an absent key only. A key present without a value gives an empty
// string: an empty screenshareMsi is then refused by IsPackagePath, and an empty
// launcherRegisterTimeout reads as 0 seconds.
std::string Updater::Config(const std::string& key, const std::string& fallback) const {
    const auto it = config_.find(plat::text::AsciiLower(key));
    return it == config_.end() ? fallback : it->second;
}

// ---- downloads

int Updater::DownloadSigned(const std::string& url, const std::string& path, int stage, unsigned mode) {
    sswtl::DownloadProgress progress;
    if (stage != 0) {
        // Runs on the worker, since the download blocks it, and so posts to the window instead of
        // touching it. The percentage travels in wparam, the stage in lparam.
        progress = [this, stage](int percent) {
            PostToProgress(sswtl::progress::kSetPosition, static_cast<std::uintptr_t>(percent), stage);
        };
    }
    int fileError = 0;
    std::uint64_t received = 0;
    sswtl::DownloadOptions options{env_.settings.caFile, env_.settings.caPath, {}};
    options.fileError = &fileError;
    options.received = &received;
    // Query() is called once, so the package and its signature are asked for with the same number.
    // The pointers to the locals above stay valid because the call returns only when the download
    // is over.
    const int result = sswtl::DownloadSignedFile(url, Query(), path, options, env_.settings.releaseKey, progress,
                                                 &abandon_, static_cast<mode_t>(mode));
    if (result == sswtl::kDownloadBadSignature) {
        LogError("Updater : %s is not signed by the release key; it is not used", url.c_str());
    } else if (result != sswtl::kDownloadOk && result != sswtl::kDownloadCancelled) {
        LogFailedDownload(url, result, fileError, received);
    }
    return result;
}

// ---- the Flash Player

bool Updater::IsFlashPlayerCurrent(std::uint32_t required, bool* found) {
    const auto version = env_.flashProbe ? env_.flashProbe->InstalledVersion() : std::nullopt;
    // Both no player and an outdated one return false; found lets CheckFlashPlayer skip the first
    // and upgrade the second.
    if (found) *found = version.has_value();
    if (!version) {
        LogInfo("Updater : Flash player not found on the host computer");
        return false;
    }
    LogInfo("Flash version found is 0x%x", *version);
    if (*version < required) {
        LogInfo("Updater : Flash needs update");
    } else {
        LogInfo("Updater : Flash version is good enough");
    }
    return *version >= required;
}

// True lets Work go on to the client's version. False means the check ends here, either abandoned
// or with kFlashUpgradeFailed posted.
bool Updater::CheckFlashPlayer() {
    const std::string url32 = Config("exeUpgradeUrl", env_.settings.flashInstallerUrl);
    const std::string url64 = Config("exeUpgradeUrl64", env_.settings.flashInstallerUrl);
    // Text that is no number gives 0, which skips the waiting loop and leaves the decision to the
    // single probe after it.
    const long waitSeconds = std::strtol(Config("launcherRegisterTimeout", "15").c_str(), nullptr, 10);
    const std::string versionText = Config("flashPlayerVersion", "0x0a0000");
    LogInfo("Required Flash version: %s", versionText.c_str());
    // Base 16 accepts the 0x prefix: "0x0a0000" becomes 0xa0000. Text without hex digits gives 0,
    // which every installed version meets.
    const auto required = static_cast<std::uint32_t>(std::strtoul(versionText.c_str(), nullptr, 16));

    bool found = false;
    if (IsFlashPlayerCurrent(required, &found)) return true;
    // The web UI runs without a player here: none installed is no reason
    // to install one.
    if (!found) {
        LogInfo("Updater : no Flash Player is needed on this system");
        return true;
    }

    if (!WaitForProgressWindow(sswtl::tray::kOpenFlashProgress)) return Abandoned() ? false : FlashUpgradeFailed();
    LogInfo("Updater : Updating flash player (exe)");
    const std::string file = env_.tempDir + kFlashInstallerName;
    if (env_.is64Bit) LogDebug("Updater : IsWow64Process is TRUE");
    const std::string url = FlashInstallerUrl(env_.is64Bit ? url64 : url32);
    LogInfo("Flash Player installer url: %s", url.c_str());
    // Mode 0700 because the file is executed directly below, and only after its signature has
    // verified.
    const int result = DownloadSigned(url, file, kStageFlash, 0700);
    if (Abandoned()) return false;
    if (result != sswtl::kDownloadOk) {
        LogError("URLDownloadToFile %s  %s failed %x", url.c_str(), file.c_str(), result);
        LogError("Updater : Cannot download flash installer");
        return FlashUpgradeFailed();
    }
    PostToProgress(sswtl::progress::kSetPosition, 100, kStageFlashDone);
    const plat::shell::Started started = plat::shell::Spawn(file, {"-install"}, ".");
    if (!started.ok) {
        LogWarning("Updater : Flash upgrade failed (exe)");
        return FlashUpgradeFailed();
    }
    bool current = false;
    // Spawn does not tell when the installation is complete, so the installed version is probed
    // about once a second, up to 15 times by default.
    for (long i = 0; i < waitSeconds && !current; ++i) {
        current = IsFlashPlayerCurrent(required);
        if (!current && !WaitSecond()) return false;
    }
    if (!current) LogError("Updater : Cannot update flash (timeout expired)");
    PostToProgress(sswtl::progress::kClose, 0, 0);
    // Probed afresh, so a version that appeared during the loop's last second still counts.
    if (IsFlashPlayerCurrent(required)) {
        LogInfo("Updater : Flash upgraded successfully");
        return true;
    }
    return FlashUpgradeFailed();
}

// Returns false in each case, so that CheckFlashPlayer can report and leave in one statement.
// finished_ stays unset, because this is not the kUpdaterFinished message.
bool Updater::FlashUpgradeFailed() {
    LogError("Updater : Flash upgrade failed");
    PostToNotify(sswtl::tray::kFlashUpgradeFailed, 0);
    return false;
}

// ---- the client

void Updater::CheckClientVersion(bool manual) {
    // skipUpdate_ holds back the automatic check only; a check the user asked for goes on.
    if (skipUpdate_ && !manual) {
        LogInfo("Updater : skip_update == true");
        Finish(0);
        return;
    }
    const PluginVersion installed = PluginVersion::Parse(env_.programVersion);
    LogInfo("Installed plugin version: %s", env_.programVersion.c_str());
    const std::string requiredText = Config("appShareWinUpgradeRequired", "");
    const PluginVersion required = PluginVersion::Parse(requiredText);
    LogInfo("Required plugin version: %s", requiredText.c_str());
    LogInfo("Latest plugin version: %s", latestVersion_.c_str());

    if (manual) {
        LogInfo("Manual update");
        // Manual checks compare with the latest version, automatic ones with the required one.
        // With 2.1 installed, 2.0 required and 2.2 the latest, only the manual check upgrades.
        // Without a known latest version the manual check upgrades with no comparison.
        if (!latestVersion_.empty()) {
            const int order = installed.Compare(PluginVersion::Parse(latestVersion_));
            if (order == 0) {
                TellUser("You are running the latest version of Norv", "No Updates Available");
                return;
            }
            if (order > 0) {
                LogInfo("Updater : Plugin version is good enough");
                return;
            }
        }
    } else if (installed.Compare(required) >= 0) {
        LogInfo("Updater : Plugin version is good enough");
        Finish(0);
        return;
    }
    LogInfo("Updater : Start plugin upgrade");
    UpgradeClient(manual);
}

// Blocks the worker until the box is closed, by the user or by Abandon. An environment with its
// own tellUser gets the text instead and no window is opened.
void Updater::TellUser(const std::string& text, const std::string& caption) {
    if (Abandoned()) return;
    if (env_.tellUser) {
        env_.tellUser(text, caption);
        return;
    }
    WorkerBox box([this](WindowId window) {
        bool abandoned = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messageBox_ = window;
            abandoned = abandon_;
        }
        // Covers a Stop that came before the box had a window: Abandon found no id to close then,
        // so the box closes itself.
        if (abandoned) plat::ui::Post(window, MakeMessage(plat::ui::kMsgClose, 0));
    });
    plat::ui::DoModal(plat::ui::MessageBoxTemplate(text, caption, plat::ui::Buttons::Ok), box, 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Forgotten once the box is gone, so that a later Abandon does not post to a window that
        // no longer exists.
        messageBox_ = 0;
    }
    // The box opened this thread's own connection to the X server.
    plat::ui::CloseThreadDisplay();
}

void Updater::UpgradeClient(bool manual) {
    if (!WaitForProgressWindow(sswtl::tray::kOpenClientProgress)) {
        if (!manual) Fail();
        return;
    }
    const std::string packagePath = Config("screenshareMsi", kDefaultPackagePath);
    const std::string url = "https://" + webServer_ + "/" + packagePath;
    const std::string folder = env_.tempDir;
    const std::string file = folder + kPackageName;
    LogInfo("Downloading from: %s", url.c_str());
    LogInfo("Downloading to: %s", file.c_str());
    // A refused path never reaches the network; it takes kDownloadNotHttps as its result and so
    // shares the failure branch below.
    const int result = IsPackagePath(packagePath) ? DownloadSigned(url, file, kStageClient, 0600)
                                                  : sswtl::kDownloadNotHttps;
    if (Abandoned()) return;
    if (result != sswtl::kDownloadOk) {
        LogError("URLDownloadToFile %s  %s failed %x", url.c_str(), file.c_str(), result);
        LogError("Updater : Plugin download failed");
        UpgradeFailed(manual, result == sswtl::kDownloadBadSignature ? kNotSignedText : kDownloadFailedText);
        return;
    }
    PostToProgress(sswtl::progress::kClose, 0, 0);

    // A launch parameter that fails validation does not stop the update; the installer is merely
    // started without it.
    const std::string launchUrl = ValidatedLaunchUrl(launchParameter_, env_.settings.domains);
    if (launchUrl.empty() && !launchParameter_.empty()) {
        LogWarning("Updater : the launch parameter is no https address of the service; the installer gets none");
    }
    const std::string logPath = folder + kInstallLogName;
    const std::string command = env_.installer ? env_.installer->Describe(file, launchUrl, logPath) : std::string();
    LogInfo("Launching installation: %s", command.c_str());
    if (env_.removeCrashFilter) env_.removeCrashFilter();
    // A Stop during the download must not be followed by an installation.
    plat::shell::Started started;
    if (env_.installer && !Abandoned()) started = env_.installer->Install(file, launchUrl, logPath);
    LogInfo("Updater ShellExecute params: %s path: %s  result: %d", command.c_str(), folder.c_str(), started.code);
    if (started.ok) {
        LogInfo("Updater : Successfully started installation of new plugin. Terminating");
        Finish(1);
        // ClientEnvironment's exitProcess is _exit, which does not come back, so Finish has to
        // post first. The return below matters for an environment whose function is empty or
        // returns.
        if (env_.exitProcess) env_.exitProcess(0);
        return;
    }
    LogInfo("Updater : New plugin not installed correctly");
    // After a Stop neither call reaches the user: PostToNotify drops the message and TellUser
    // returns at its first test.
    if (!manual) Finish(0);
    TellUser(kNotStartedText, kUpdateFailedCaption);
}

void Updater::UpgradeFailed(bool manual, const std::string& text) {
    PostToProgress(sswtl::progress::kClose, 0, 0);
    // The client goes on first; the box waits for the user on this thread.
    if (!manual) Fail();
    TellUser(text, kUpdateFailedCaption);
}
