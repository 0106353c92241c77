// PC_Starter: installs the meeting client for the launch token its own file
// name carries, showing its progress in a small window. Its settings are the
// client's: Norv_Zederid.ini in the client's settings folder, else beside
// the launcher.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "launchers/starter/CMainDlg.h"
#include "platform/EndSignalWatch.h"
#include "platform/Fs.h"
#include "platform/Process.h"
#include "platform/Window.h"
#include "platform/XConnection.h"
#include "utilities/IniFile.h"

namespace {

// False, after an ERROR line, for an ini file the client refuses as well (a
// key given twice in one section).
bool ReadSettings(launcher::LauncherSettings& settings) {
  iniFile ini;
  const std::string inSettings = plat::fs::AppDataDir() + "/Olvarin/Norv Zederid/Norv_Zederid.ini";
  const std::string besideLauncher = plat::fs::ModuleDir() + "/Norv_Zederid.ini";
  ini.SetPath(plat::fs::IsRegularFile(inSettings) ? inSettings : besideLauncher);
  try {
    ini.Load();
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "ERROR: %s: %s\n", ini.GetPath().c_str(), e.what());
    return false;
  }
  settings = launcher::LauncherSettings::FromIni(ini);
  return true;
}

}  // namespace

int main() {
  // Before any thread starts, so that only the window's loop sees them: they
  // end the launcher as its Cancel does, and a half-downloaded package goes.
  const sigset_t endSignals = plat::proc::EndSignals();
  ::pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  // The installer's outcome decides what the user is shown.
  plat::proc::ReapOwnChildren();
  if (!plat::XConnection::Open(plat::ui::DisplayName())) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "ERROR: %s\n",
                 display && *display ? ("cannot open the X display \"" + std::string(display) + "\" named by DISPLAY").c_str()
                                     : "no X display: DISPLAY is not set");
    return 1;
  }
  launcher::LauncherSettings settings;
  if (!ReadSettings(settings)) return 1;
  bool abandoned = false;
  {
    launcher::CMainDlg dialog(launcher::CMainDlg::RealWork(std::move(settings), plat::fs::ModulePath()));
    {
      const plat::ui::EndSignalWatch signals([&dialog](int) { dialog.RequestEnd(); });
      if (!signals.ok()) ::pthread_sigmask(SIG_UNBLOCK, &endSignals, nullptr);
      dialog.DoModal();
    }
    if (dialog.TokenFound()) dialog.DeleteSelf();
    abandoned = dialog.WorkerAbandoned();
  }
  if (abandoned) {
    // The worker left behind may still be inside a request.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 1;
}
