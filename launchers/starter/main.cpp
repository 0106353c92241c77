// PC_Starter: installs the meeting client for the launch token its own file
// name carries, showing its progress in a small window. Its settings are the
// client's: Norv_Zederid.ini in the client's settings folder, else beside
// the launcher when no other user may have put it there.

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "launchers/starter/CMainDlg.h"
#include "launchers/starter/LauncherWorker.h"
#include "launchers/starter/StderrLog.h"
#include "log/LogEngine.h"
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
  std::string warning;
  try {
    settings = launcher::LauncherSettings::Read(plat::fs::AppDataDir(), plat::fs::ModulePath(), warning);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return false;
  }
  if (!warning.empty()) std::fprintf(stderr, "WARN: %s\n", warning.c_str());
  return true;
}

// Every user of the machine may read a process's name and arguments (ps):
// the launch token in this program's file name stays out of them. Before
// any thread starts, so that every thread takes the masked name.
void HideLaunchToken(char* program) {
  if (program != nullptr) {
    const std::string hidden = launcher::LauncherWorker::HideToken(program);
    std::memcpy(program, hidden.data(), hidden.size());  // the same length
  }
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) == 0) {
    const std::string hidden = launcher::LauncherWorker::HideToken(name);
    ::prctl(PR_SET_NAME, hidden.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  HideLaunchToken(argc > 0 ? argv[0] : nullptr);
  norv::log::LogEngine log;
  log.AddHandler(std::make_shared<launcher::StderrLog>());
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
