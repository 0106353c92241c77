#pragma once
// The steps of the client's start-up and shutdown as the process runs them,
// on the real subsystems. Main thread only.

#include <memory>
#include <string>

#include "app/IProcessSteps.h"

class IGUI;
class IOThread;
class ProxyController;
struct MainSettings;

namespace norv::log {
class LogEngine;
}
namespace sswtl {
class Gui;
}

// Blocks the signals that ask the client to end, so that every thread
// started afterwards inherits the mask and the GUI thread alone reads them
// (from a signalfd). Call first thing in main.
void BlockEndSignals();

class ProcessSteps : public IProcessSteps {
public:
    ProcessSteps();
    ~ProcessSteps() override;

    void InitAce() override;
    void CreateLogEngine() override;
    bool LoadConfiguration() override;
    std::string FindTempFolder() override;
    void ShowMessageBox(const std::string& text, const std::string& title) override;
    void MakeFolder(const std::string& path) override;
    int InitLogs(bool noIniFile, const std::string& logsFolder) override;
    std::optional<std::string> IniValue(const std::string& section, const std::string& key) override;
    void InitDumps(const std::string& dumpFolder) override;
    void LogSystemInformation() override;
    void EnsureTlsContext() override;
    void StartIOThread() override;
    void SetLaunchUrl(const std::string& url) override;
    bool ReadAllSettings() override;
    void StartThreadPool(unsigned workers) override;
    void CreateController() override;
    void CreateGui() override;
    void LogNetworkInterfaces() override;
    void ReadVideoSettings(const std::string& videoLogPath) override;
    void ReadVoipSettings() override;
    void AttachGui() override;
    std::string ProgramVersion() override;
    void Crash() override;
    void RunGui(CommandLineOptions& options) override;

    void RelaunchLauncherSwap() override;
    void StopScreenShareConnectors() override;
    void CloseController() override;
    void ReleaseGui() override;
    void ResetClientTransport() override;
    void ReleaseController() override;
    void StopTunnelPool() override;
    void StopThreadPool() override;
    void ReleaseIOThread() override;
    void DestroyLogEngine() override;
    void FiniAce() override;
    void StopWatchdog() override;

private:
    std::unique_ptr<norv::log::LogEngine> engine_;
    std::string settingsFolder_;
    std::unique_ptr<MainSettings> settings_;
    std::shared_ptr<IOThread> ioThread_;
    std::shared_ptr<ProxyController> controller_;
    std::shared_ptr<sswtl::Gui> gui_;
    std::shared_ptr<IGUI> iGui_;
};
