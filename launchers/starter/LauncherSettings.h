#pragma once
// What the launcher reads from the client's ini file: the updater's rules
// (allowed hosts, trusted authorities, the release key, the installer
// program) and, in "Launcher", the service's four base addresses.

#include <string>

#include "gui/UpdaterSettings.h"

class iniFile;

namespace launcher {

struct LauncherSettings {
  UpdaterSettings updater;
  // "production" (default: the updater's default base), "main", "intg",
  // "pprd" (default: none).
  std::string production = UpdaterSettings().defaultBase;
  std::string main;
  std::string integration;
  std::string preproduction;

  static LauncherSettings FromIni(const iniFile& ini);
  // The client's ini file: Norv_Zederid.ini in the client's settings folder
  // under appDataDir, else beside the launcher (modulePath) unless another
  // user may have put it there or may change it (IsTrustedBesideProgram; a
  // launcher saved to /tmp): then the defaults, and warning says why. Throws
  // std::invalid_argument, naming the file, for a file the client refuses.
  static LauncherSettings Read(const std::string& appDataDir, const std::string& modulePath, std::string& warning);
};

}  // namespace launcher
