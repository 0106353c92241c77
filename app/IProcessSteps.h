#pragma once
// The work behind each step of the client's start-up and shutdown. The
// sequence itself (order, log lines, failure handling) lives in
// RunNorvShare; an implementation of this interface does the steps. All
// calls come from the main thread, in the order RunNorvShare gives.
//
// Any step may throw; RunNorvShare then releases what was built (the Release
// and Stop operations must therefore accept being called when their object
// was never made) and goes on with the end of shutdown.

#include <optional>
#include <string>

class CommandLineOptions;

class IProcessSteps {
public:
    virtual ~IProcessSteps() = default;

    // Start-up.
    virtual void InitAce() = 0;
    virtual void CreateLogEngine() = 0;
    // Loads the ini file; true when one was found.
    virtual bool LoadConfiguration() = 0;
    // The private temporary folder ending with '/', empty when there is none.
    virtual std::string FindTempFolder() = 0;
    virtual void ShowMessageBox(const std::string& text, const std::string& title) = 0;
    virtual void MakeFolder(const std::string& path) = 0;
    // Returns the log level.
    virtual int InitLogs(bool noIniFile, const std::string& logsFolder) = 0;
    // A value of the loaded ini file; nothing when the key is missing.
    virtual std::optional<std::string> IniValue(const std::string& section, const std::string& key) = 0;
    virtual void InitDumps(const std::string& dumpFolder) = 0;
    virtual void LogSystemInformation() = 0;
    virtual void EnsureTlsContext() = 0;
    virtual void StartIOThread() = 0;
    virtual void SetLaunchUrl(const std::string& url) = 0;
    // Reads every settings section; returns the settings' skip_update.
    virtual bool ReadAllSettings() = 0;
    virtual void StartThreadPool(unsigned workers) = 0;
    virtual void CreateController() = 0;
    virtual void CreateGui() = 0;
    virtual void LogNetworkInterfaces() = 0;
    virtual void ReadVideoSettings(const std::string& videoLogPath) = 0;
    virtual void ReadVoipSettings() = 0;
    // Hands the GUI to the controller and opens the controller's listeners.
    virtual void AttachGui() = 0;
    virtual std::string ProgramVersion() = 0;
    // Ends the process the way an unhandled fault does; does not return.
    virtual void Crash() = 0;
    // The GUI's life; returns when the meeting ends.
    virtual void RunGui(CommandLineOptions& options) = 0;

    // Shutdown.
    virtual void RelaunchLauncherSwap() = 0;
    virtual void StopScreenShareConnectors() = 0;
    virtual void CloseController() = 0;
    virtual void ReleaseGui() = 0;
    virtual void ReleaseController() = 0;
    // Stops and joins the tunnel's pool, whoever started it: once its
    // threads are gone no exit-time clean-up (OpenSSL's) can race them.
    virtual void StopTunnelPool() = 0;
    // Returns once every task posted to the pool has run.
    virtual void StopThreadPool() = 0;
    // After the pool: its tasks (a call's hang-up) may still use it.
    virtual void ResetClientTransport() = 0;
    virtual void ReleaseIOThread() = 0;
    virtual void DestroyLogEngine() = 0;
    virtual void FiniAce() = 0;
    virtual void StopWatchdog() = 0;
};
