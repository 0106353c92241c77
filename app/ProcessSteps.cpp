#include "app/ProcessSteps.h"

#include <ace/Init_ACE.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/CommandLineOptions.h"
#include "app/CrashDump.h"
#include "app/EnvironmentFunctions.h"
#include "app/GuiControllerAdapter.h"
#include "app/InitLogs.h"
#include "net/HttpLog.h"
#include "net/UrlMonikerWorker.h"
#include "app/MainSettings.h"
#include "app/MediaSettingsReaders.h"
#include "app/NetworkInterfaceReport.h"
#include "app/ProcessSettings.h"
#include "app/ProgramVersion.h"
#include "app/RelaunchLauncherSwap.h"
#include "app/SettingsReaders.h"
#include "app/SignatureCheck.h"
#include "app/SuicideBomber.h"
#include "app/SystemInformationLog.h"
#include "app/TrayServices.h"
#include "bosh/framework/BOSHConnector.h"
#include "bosh/framework/BOSHListener.h"
#include "controller/FlashControl.h"
#include "controller/ProxyController.h"
#include "gui/Gui.h"
#include "gui/WtlFancyGui.h"
#include "gui/PrimaryMonitor.h"
#include "gui/VideoOptions.h"
#include "gui/VideoSettings.h"
#include "log/Log.h"
#include "log/LogEngine.h"
#include "net/IOThread.h"
#include "net/TlsContext.h"
#include "net/Transport.h"
#include "platform/EndSignalWatch.h"
#include "platform/Fs.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/Window.h"
#include "platform/XConnection.h"
#include "transport/GetClientTransport.h"
#include "utilities/IniFile.h"
#include "utilities/OwnedObject.h"
#include "utilities/ThreadPool.h"
#include "vnc_server/ProxyConnection.h"
#include "vnc_server/DesktopCapture.h"
#include "vnc_server/VNCServerImpl.h"
#include "voip/AudioController.h"
#include "voip/RtpImpl.h"
#include "voip/VoipEngine.h"

namespace {

// How long the teardown waits for the URL-moniker workers to end.
constexpr int kUrlmonWorkersEndWaitMs = 5000;

// What of the settings file was left unread, for the user: the file refused,
// the line the parser stopped at.
std::vector<std::string> UnreadSettings() {
    std::vector<std::string> texts;
    const iniFile& ini = iniFile::Instance();
    if (!ini.RefusedFileText().empty()) texts.push_back(ini.RefusedFileText());
    if (!ini.SyntaxErrorText().empty()) texts.push_back(ini.SyntaxErrorText());
    return texts;
}

}  // namespace

ProcessSteps::ProcessSteps() : settings_(std::make_unique<MainSettings>()) {}
ProcessSteps::~ProcessSteps() = default;

void ProcessSteps::InitAce() { ACE::init(); }

void ProcessSteps::CreateLogEngine() { engine_ = std::make_unique<norv::log::LogEngine>(); }

bool ProcessSteps::LoadConfiguration() {
    try {
        const bool loaded = ::LoadConfiguration(GetAppDataDirectory(), settingsFolder_);
        // A file refused, or the settings after a line the parser does not
        // understand, are dropped: no log exists yet, so the user hears it
        // here first.
        for (const std::string& unread : UnreadSettings())
            std::fprintf(stderr, "Norv_Zederid: WARN: %s\n", unread.c_str());
        return loaded;
    } catch (const std::invalid_argument& e) {
        // No log exists yet: say it where a user can see it.
        std::fprintf(stderr, "Norv_Zederid: %s\n", e.what());
        throw;
    }
}

std::string ProcessSteps::FindTempFolder() { return plat::fs::TempDir(); }

void ProcessSteps::ShowMessageBox(const std::string& text, const std::string& title) {
    // The desktop dialogs come with the desktop windows.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

void ProcessSteps::MakeFolder(const std::string& path) { plat::fs::MakeDirs(path); }

int ProcessSteps::InitLogs(bool noIniFile, const std::string& logsFolder) {
    const int level = ::InitLogs(iniFile::Instance(), noIniFile, logsFolder);
    for (const std::string& unread : UnreadSettings()) LogWarning("%s", unread.c_str());
    // The tunnel's and the HTTP clients' lines go into this log from now on.
    http_client::RouteBoshLog();
    return level;
}

std::optional<std::string> ProcessSteps::IniValue(const std::string& section, const std::string& key) {
    CString value;
    if (!iniFile::Instance().GetValue(section.c_str(), key.c_str(), value)) return std::nullopt;
    return std::string(value.c_str());
}

void ProcessSteps::InitDumps(const std::string& dumpFolder) { ::InitDumps(dumpFolder); }

void ProcessSteps::LogSystemInformation() { ::LogSystemInformation(); }

void ProcessSteps::EnsureTlsContext() { net::TlsContext::Instance(); }

void ProcessSteps::StartIOThread() {
    ReadOsSettings(iniFile::Instance(), *settings_);
    transport::InstallBoshConnectors();
    transport::InstallBoshListeners();
    ioThread_ = ::StartIOThread(settings_->io_strategy);
}

void ProcessSteps::SetLaunchUrl(const std::string& url) { ::SetLaunchUrl(url); }

bool ProcessSteps::ReadAllSettings() {
    ::ReadAllSettings(iniFile::Instance(), *settings_);
    return settings_->skip_update;
}

void ProcessSteps::StartThreadPool(unsigned workers) { ThreadPool::Instance().Start(workers, 0, {}); }

namespace {
// What the shutdown after the controller's close needs of the watchdog's time
// (the GUI's close, the pool, the I/O thread): a wait inside the close ends
// this long before the watchdog would fire.
constexpr std::chrono::seconds kShutdownAfterClose(10);
}  // namespace

void ProcessSteps::CreateController() {
    ProxyController::Options options;
    options.armWatchdog = [] { SuicideBomber::Arm(); };
    options.closeDeadline = [] { return SuicideBomber::Arm().Deadline() - kShutdownAfterClose; };
    options.makeVncServer = []() -> std::shared_ptr<VNCServer> {
        VNCServerOptions session;
        session.primaryMonitor = [] { return GetPrimaryMonitorIndex(); };
        session.network.proxyFor = [](const std::string& url, bool https) { return GetProxyServer2(url, https); };
        session.network.proxyLoginFor = [](const std::string& proxy, bool https, std::string& user,
                                           std::string& password) {
            return GetProxyLogin(proxy, https, user, password);
        };
        session.createCapture = [] { return CreateDesktopCapture(); };
        return VNCServerImpl::Create(std::move(session));
    };
    options.makeAudioController = []() -> std::shared_ptr<IAudioController> {
        return std::make_shared<AudioController>();
    };
    // Its destructor must run here on the main thread, in shutdown's order,
    // whichever thread lets go of it last.
    controller_ = MakeOwned<ProxyController>(settings_->version, std::move(options));
    controller_->Init();
    controller_->SetHubConnectionData(settings_->hub_connection_data);
}

void ProcessSteps::CreateGui() {
    // Every window of the shell lives on the X display; without one the
    // client can't run.
    if (!plat::XConnection::Open(plat::ui::DisplayName())) {
        const char* display = ::getenv("DISPLAY");
        throw std::runtime_error(display && *display
                                     ? std::string("cannot open the X display \"") + display + "\" named by DISPLAY"
                                     : std::string("no X display: DISPLAY is not set"));
    }
    // The tray GUI is made with it, on this thread.
    auto guiController = std::make_shared<GuiControllerAdapter>(controller_);
    sswtl::Gui::Parts parts;
    parts.makeBar = sswtl::ControlBarFactory(guiController);
    parts.makeMeetingWindow = sswtl::Gui::DefaultMeetingWindowFactory(sswtl::FlashControl::Factory());
    parts.makeTray = [](const std::shared_ptr<IGuiController>& controller) -> std::shared_ptr<IGUI> {
        return std::make_shared<GUI>(controller, MakeTrayServices(controller));
    };
    gui_ = MakeOwned<sswtl::Gui>(guiController, settings_->appshare, std::move(parts));
    iGui_ = gui_;
}

void ProcessSteps::LogNetworkInterfaces() {
    std::ostringstream report;
    NetworkInterfaceReport(report);
    NORV_LOG(norv::log::INFO, norv::log::GENERAL) << report.str();
    norv::impl::VoipEngine::LogAllNetworkInterfaces();
}

void ProcessSteps::ReadVideoSettings(const std::string& videoLogPath) {
    // The process-wide record is the one the video controller works with.
    VideoSettings& video = VideoOptions::Instance();
    ::ReadVideoSettings(iniFile::Instance(), video);
    video.video_log_path = videoLogPath;
    LogDebug("Video settings: scene \"%s\", connection time-out %d ms, log \"%s\", web UI address \"%s\"",
             video.scene.c_str(), static_cast<int>(video.connection_timeout_ms), video.video_log_path.c_str(),
             process_settings::GetFlashPath().c_str());
}

void ProcessSteps::ReadVoipSettings() {
    ::ReadVoipSettings(iniFile::Instance());
    // The SIP stack builds its media engine through the factory from now on.
    norv::impl::RtpImpl::Install();
}

void ProcessSteps::AttachGui() {
    controller_->SetGui(iGui_);
    controller_->SetProxyServer(settings_->vnc_server);
}

std::string ProcessSteps::ProgramVersion() { return GetProgramVersion(); }

namespace {
// Throwing out of a noexcept function ends the process through std::terminate,
// where the crash report handler sees it.
[[noreturn]] void ThrowUnhandled() noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
    throw std::runtime_error("QA crash");
#pragma GCC diagnostic pop
}
}  // namespace

void ProcessSteps::Crash() { ThrowUnhandled(); }

void ProcessSteps::RunGui(CommandLineOptions& options) {
    const plat::ui::EndSignalWatch signals([](int signal) {
        LogInfo("Signal %u received; ending", static_cast<unsigned>(signal));
        plat::ui::PostQuit(0);
    });
    if (!signals.ok()) {
        LogWarning("RunGui: no signalfd (%s); termination signals are not seen",
                   FormatErrno(signals.error()).c_str());
    }
    gui_->Run(&options);
}

void ProcessSteps::RelaunchLauncherSwap() {
    ::RelaunchLauncherSwap(plat::fs::ModuleDir(), ReleaseSigningKey(iniFile::Instance()));
}

void ProcessSteps::StopScreenShareConnectors() { ::StopScreenShareConnectors(); }

void ProcessSteps::CloseController() {
    if (controller_) controller_->OnClose();
}

void ProcessSteps::ReleaseGui() {
    iGui_.reset();
    ReleaseOwned(gui_);
}

void ProcessSteps::ResetClientTransport() { norv::transport::ResetClientTransport(); }

void ProcessSteps::ReleaseController() { ReleaseOwned(controller_); }

void ProcessSteps::StopTunnelPool() {
    // Shutdown stopped it with the screen-sharing connectors already, but a
    // session living until the controller went may have started it again,
    // and a failed run never got there. The connectors' own stop holds the
    // lock that starting takes.
    ::StopScreenShareConnectors();
    // A URL-moniker worker still running as the process exits races the TLS
    // library's exit clean-up. A BOSH session still open when its pool
    // stopped never lets go of its connections, so their workers would
    // neither quit nor end their long polls: they give up now. Bounded: a
    // download that does not notice is left to the exit.
    http_client::urlmon_worker::EndAll();
    if (!http_client::urlmon_worker::WaitAllEnded(kUrlmonWorkersEndWaitMs))
        LogWarning("URL-moniker downloads still running at exit");
}

void ProcessSteps::StopThreadPool() {
    if (ThreadPool::Instance().IsStarted()) ThreadPool::Instance().Stop();
}

void ProcessSteps::ReleaseIOThread() { ioThread_.reset(); }

void ProcessSteps::DestroyLogEngine() { engine_.reset(); }

void ProcessSteps::FiniAce() { ACE::fini(); }

void ProcessSteps::StopWatchdog() { SuicideBomber::Instance().Stop(); }

// Used by main before any thread starts.
void BlockEndSignals() {
    sigset_t set = plat::proc::EndSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
