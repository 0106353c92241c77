#pragma once
// Naming and clean-up of the dated log files in the logs folder. Called on
// the main thread during start-up.

#include <chrono>
#include <functional>
#include <string>

namespace norv::log {

// "<local ISO time with microseconds>_<pid>_Norv_Zederid.log" with every ':'
// replaced by '-', e.g. "2013-11-13T07-38-20.123456_4711_Norv_Zederid.log".
std::string LogFileName(std::chrono::system_clock::time_point start, long pid);

}  // namespace norv::log

// Deletes the dated log files in folder (not its subfolders) last written
// more than days x 86400 s ago. Other files are never touched; a file that
// can't be deleted is logged and skipped.
void CleanOldLogFiles(const std::string& folder, unsigned long days);

// The same with the deletion supplied by the caller; it throws on failure,
// as std::filesystem::remove does.
void CleanOldLogFiles(const std::string& folder, unsigned long days,
                      const std::function<void(const std::string& path)>& remove);
