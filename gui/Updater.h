#pragma once
// The updater: on each start of the client it fetches the service's remote
// configuration ("/swf/config.ini" under the launch URL's base address, or
// the service's own), checks the Flash Player, and installs a newer client
// when the configuration requires one; "Check for Updates" compares with the
// latest version the web UI reported instead. Everything it fetches comes
// over verified https from the service's own hosts, and nothing it fetches
// runs unless its detached signature (the file's URL + ".sig") verifies
// against the release key.
//
// It reports to the notify window (the tray GUI's hidden window) with the
// tray:: messages of GuiMessages.h: open the progress dialog (and wait until
// it has opened), the Flash Player failure, and UPDATER_FINISHED, which
// always ends an automatic check unless the client ends first. The progress
// dialog receives progress:: messages.
//
// Threads: constructed, started, stopped and destroyed on the GUI thread;
// each check runs on a worker thread of its own, at most one at a time. The
// progress dialog's calls come from the GUI thread. Stop abandons the
// worker's work at once (downloads abort, waits end) and nothing more is
// posted for it; the destructor joins it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gui/IUpdateCheck.h"
#include "gui/UpdaterSettings.h"
#include "platform/WindowId.h"

class FlashPlayerProbe;
class PackageInstaller;

class Updater : public sswtl::IUpdateCheck {
public:
    using WindowId = plat::ui::WindowId;

    // What the updater needs of the process; the client's own comes from
    // ClientEnvironment, tests give their own.
    struct Environment {
        UpdaterSettings settings;
        std::string programVersion;  // "a.b.c.d"
        std::string tempDir;         // private, ending with '/'
        std::shared_ptr<FlashPlayerProbe> flashProbe;
        std::shared_ptr<PackageInstaller> installer;
        std::function<void()> removeCrashFilter;
        // Ends the process at once with the status (the client: _exit).
        std::function<void(int status)> exitProcess;
        // Milliseconds since some start, for the no-cache query.
        std::function<std::uint32_t()> tickCount;
        bool is64Bit = false;
        // Tells the user (text, caption) and returns once they have read it;
        // empty: a topmost message box of the worker's own.
        std::function<void(const std::string& text, const std::string& caption)> tellUser;
    };
    static Environment ClientEnvironment();

    // Sets the process-wide connect time-out (30 s) and retries (5) of the
    // URL-moniker layer.
    Updater(WindowId notify, std::string launchParameter, bool skipUpdate, Environment environment);
    ~Updater() override;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The automatic check (manual false) or a manual one. Refused, with an
    // INFO line, while a check runs; false then. Without a thread for it,
    // false after an ERROR line, the automatic check ended as a failed one.
    bool Start(bool manual);
    // Stores the latest version the web UI reported ("" when none) and
    // starts a manual check.
    bool CheckNow(const std::string& latestVersion);
    // Once the updater has reported, logs "Already stopped." and abandons a
    // running worker (a manual check's) silently. Otherwise abandons the
    // worker and posts UPDATER_FINISHED with 0.
    void Stop(bool quitting) override;
    void Stop() { Stop(false); }

    // IUpdateCheck
    void Start() override { Start(false); }
    Updater* GetUpdater() override { return this; }

    // The progress dialog has opened (the worker goes on) or closed.
    void OnProgressWindowOpened(WindowId window);
    void OnProgressWindowClosed(WindowId window);

    // The window the progress messages go to while the dialog is open.
    WindowId progressWindow() const { return progressWindow_; }
    bool Running() const { return running_; }
    bool Finished() const { return finished_; }
    const UpdaterSettings& settings() const { return env_.settings; }

private:
    void Work(bool manual);
    // A manual check tells the user when it fails.
    bool LoadConfiguration(bool manual);
    void ConfigurationFailed();
    std::string Config(const std::string& key, const std::string& fallback) const;
    bool CheckFlashPlayer();
    bool FlashUpgradeFailed();
    // found: whether a player was there at all.
    bool IsFlashPlayerCurrent(std::uint32_t required, bool* found = nullptr);
    void CheckClientVersion(bool manual);
    void UpgradeClient(bool manual);
    void Finish(int wparam);
    void Fail();
    bool WaitForProgressWindow(std::uint32_t message);
    bool WaitSecond();
    // The worker's modal box; Stop closes it.
    void TellUser(const std::string& text, const std::string& caption);
    // The progress dialog closes and the user learns why nothing was installed.
    void UpgradeFailed(bool manual, const std::string& text);
    // The file and its signature (URL + ".sig"), verified; a result of
    // UpdateDownload.h (kDownloadBadSignature when the signature does not match).
    int DownloadSigned(const std::string& url, const std::string& path, int stage, unsigned mode);
    std::string Query();

    // Posts to the notify window unless the work was abandoned.
    bool PostToNotify(std::uint32_t id, std::uintptr_t wparam);
    void PostToProgress(std::uint32_t id, std::uintptr_t wparam, std::intptr_t lparam);
    void Abandon();
    bool Abandoned() const { return abandon_; }

    const WindowId notify_;
    const std::string launchParameter_;
    const bool skipUpdate_;
    const Environment env_;

    std::thread worker_;  // GUI thread only
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> abandon_{false};
    std::atomic<WindowId> progressWindow_{0};

    std::mutex mutex_;  // guards the three below; posts for the worker happen under it
    std::condition_variable wake_;
    bool progressOpened_ = false;  // the dialog's "sync event"
    WindowId messageBox_ = 0;

    // Set before a worker starts, then the worker's alone.
    std::string latestVersion_;
    std::map<std::string, std::string> config_;  // unnamed section, keys lower-cased
    std::string webServer_;
};
