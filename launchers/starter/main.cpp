// PC_Starter: installs the meeting client for the launch token its own file
// name carries, showing its progress in a small window. Its settings are the
// client's: Norv_Zederid.ini in the client's settings folder, else beside
// the launcher.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "launchers/starter/CMainDlg.h"
#include "platform/Fs.h"
#include "platform/Window.h"
#include "platform/XConnection.h"
#include "utilities/IniFile.h"

namespace {

launcher::LauncherSettings ReadSettings() {
  iniFile ini;
  const std::string inSettings = plat::fs::AppDataDir() + "/Olvarin/Norv Zederid/Norv_Zederid.ini";
  const std::string besideLauncher = plat::fs::ModuleDir() + "/Norv_Zederid.ini";
  ini.SetPath(plat::fs::IsRegularFile(inSettings) ? inSettings : besideLauncher);
  ini.Load();
  return launcher::LauncherSettings::FromIni(ini);
}

}  // namespace

int main() {
  if (!plat::XConnection::Open(plat::ui::DisplayName())) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "ERROR: %s\n",
                 display && *display ? ("cannot open the X display \"" + std::string(display) + "\" named by DISPLAY").c_str()
                                     : "no X display: DISPLAY is not set");
    return 1;
  }
  bool abandoned = false;
  {
    launcher::CMainDlg dialog(launcher::CMainDlg::RealWork(ReadSettings(), plat::fs::ModulePath()));
    dialog.DoModal();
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
