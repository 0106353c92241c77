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
};

}  // namespace launcher
