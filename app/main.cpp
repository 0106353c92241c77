// Entry of the client. Until the rest of start-up arrives it locates and
// loads its ini file and ends cleanly.

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/Fs.h"
#include "utilities/IniFile.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::string settingsFolder;
    const bool loaded = LoadConfiguration(plat::fs::AppDataDir(), settingsFolder);
    if (loaded) {
      std::printf("Norv_Zederid: settings loaded from %s\n", iniFile::Instance().GetPath().c_str());
    } else {
      std::printf("Norv_Zederid: no configuration file in %s or %s; using defaults\n", settingsFolder.c_str(),
                  plat::fs::ModuleDir().c_str());
    }
    std::printf("Norv_Zederid: nothing more to do yet; exiting\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Norv_Zederid: start-up failed: %s\n", e.what());
    return 1;
  }
}
