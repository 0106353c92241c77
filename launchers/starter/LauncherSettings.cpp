/*
 * Picks one ini file, loads it and turns its values into launcher settings. Read chooses the path
 * and deals with distrust and load errors, then hands the ini object to FromIni, which falls back
 * key by key through Value. An ini object that was never loaded takes the same route when the file
 * is refused.
 */
#include "launchers/starter/LauncherSettings.h"

#include <sys/stat.h>

#include <stdexcept>

#include "platform/Fs.h"

#include "utilities/CString.h"
#include "utilities/IniFile.h"

namespace launcher {

namespace {

std::string Value(const iniFile& ini, const char* key, const std::string& fallback) {
  CString value;
  return ini.GetValue("Launcher", key, value) ? std::string(value.c_str()) : fallback;
}

}  // namespace

LauncherSettings LauncherSettings::FromIni(const iniFile& ini) {
  LauncherSettings settings;
  settings.updater = UpdaterSettings::FromIni(ini);
  // The updater's settings must be filled in first, since their defaultBase is the fallback here.
  settings.production = Value(ini, "production", settings.updater.defaultBase);
  settings.main = Value(ini, "main", "");
  settings.integration = Value(ini, "intg", "");
  settings.preproduction = Value(ini, "pprd", "");
  return settings;
}

LauncherSettings LauncherSettings::Read(const std::string& appDataDir, const std::string& modulePath,
                                        std::string& warning) {
  warning.clear();
  iniFile ini;
  const std::string inSettings = appDataDir + "/Olvarin/Norv Zederid/Norv_Zederid.ini";
  // For /opt/a/PC_Starter this keeps /opt/a/; without a slash, npos + 1 wraps to 0 and the bare
  // file name is left.
  const std::string besideLauncher = modulePath.substr(0, modulePath.rfind('/') + 1) + "Norv_Zederid.ini";
  const bool inSettingsFolder = plat::fs::IsRegularFile(inSettings);
  ini.SetPath(inSettingsFolder ? inSettings : besideLauncher);
  // Another user's file would name the installer this launcher runs, and
  // the hosts and the key it trusts.
  struct stat beside {};
  // lstat does not follow links, so a dangling link is checked too.
  if (!inSettingsFolder && ::lstat(besideLauncher.c_str(), &beside) == 0 &&
      !IsTrustedBesideProgram(besideLauncher, modulePath)) {
    warning = besideLauncher + " is not read: users other than this one may change it";
    return FromIni(iniFile());
  }
  try {
    ini.Load();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(ini.GetPath() + ": " + e.what());
  }
  warning = ini.SyntaxErrorText();
  return FromIni(ini);
}

}  // namespace launcher
