#include "launchers/starter/LauncherSettings.h"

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
  settings.production = Value(ini, "production", settings.updater.defaultBase);
  settings.main = Value(ini, "main", "");
  settings.integration = Value(ini, "intg", "");
  settings.preproduction = Value(ini, "pprd", "");
  return settings;
}

}  // namespace launcher
