#pragma once
// Crash reports: start-up arms them once, the updater disarms them before
// it hands over to an installer. Main thread only.

#include <sys/types.h>

#include <ctime>
#include <string>

// "Norv_Zederid_<version>_<YYYY-Mon-DD_HH-MM-SS>_<pid>.dmp" for a start at
// `when` (local time).
std::string CrashDumpFileName(const std::string& version, std::time_t when, pid_t pid);
// The "dump" folder of the private temporary folder; "" when there is none.
std::string DefaultDumpFolder();
// Whether start-up arms crash reports: the log level is INFO or more and
// DisableCrashDetectionAndDumpFiles is not "yes".
bool CrashDumpsWanted(int logLevel, const std::string& disableValue);

// Logs the folder at INFO, then InstallCrashDumpFilter.
bool InitDumps(const std::string& dumpFolder);
// Builds the report path (time taken now), creates the folder and arms the
// handler. A path that doesn't fit the handler's buffer leaves reports off
// with a WARN line, as does a folder that can't be made.
bool InstallCrashDumpFilter(const std::string& dumpFolder);
void RemoveCrashDumpFilter();
