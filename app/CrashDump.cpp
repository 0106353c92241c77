/*
 * Names the crash report, decides whether reports are wanted and arms the platform's crash
 * handler. The report's path and header are worked out when the handler is installed, so a crash
 * needs neither the version nor the clock. InitDumps logs the folder and leaves the work to
 * InstallCrashDumpFilter, which returns false after a warning at the first step that fails.
 */
#include "app/CrashDump.h"

#include <unistd.h>

#include <cstdio>

#include "app/ProgramVersion.h"
#include "log/Log.h"
#include "platform/CrashHandler.h"
#include "platform/Fs.h"

std::string CrashDumpFileName(const std::string& version, std::time_t when, pid_t pid) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%04d-%s-%02d_%02d-%02d-%02d", local.tm_year + 1900,
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The process id keeps two processes started within the same second from sharing a name.
  return "Norv_Zederid_" + version + "_" + stamp + "_" + std::to_string(pid) + ".dmp";
}

std::string DefaultDumpFolder() {
  // TempDir ends in '/', so "dump" is appended directly; an empty result must stay empty, or the
  // folder would become a relative "dump".
  const std::string temp = plat::fs::TempDir();
  return temp.empty() ? std::string() : temp + "dump";
}

bool CrashDumpsWanted(int logLevel, const std::string& disableValue) {
  return logLevel >= norv::log::INFO && disableValue != "yes";
}

bool InitDumps(const std::string& dumpFolder) {
  LogInfo("Enabling minidump on crash in directory: \"%s\"", dumpFolder.c_str());
  return InstallCrashDumpFilter(dumpFolder);
}

bool InstallCrashDumpFilter(const std::string& dumpFolder) {
  const std::string version = GetModuleFileVersion();
  // The time in the name is when the handler was armed, not when the crash happened. The length is
  // checked before the folder is made, so a path that is refused leaves no folder behind.
  const std::string path = dumpFolder + "/" + CrashDumpFileName(version, std::time(nullptr), getpid());
  // A shortened path would write somewhere no one looks, or over another file.
  if (path.size() > plat::crash::kMaxPath) {
    LogWarning("Crash dumps stay disabled: the dump path is longer than %zu bytes", plat::crash::kMaxPath);
    return false;
  }
  if (!plat::fs::MakeDirs(dumpFolder)) {
    LogWarning("Crash dumps stay disabled: can't create the folder \"%s\"", dumpFolder.c_str());
    return false;
  }
  const std::string header = "Norv Zederid " + version + " crash report\n";
  if (!plat::crash::Install(path, header)) {
    LogWarning("Crash dumps stay disabled: the crash handler could not be installed");
    return false;
  }
  return true;
}

void RemoveCrashDumpFilter() { plat::crash::Remove(); }
