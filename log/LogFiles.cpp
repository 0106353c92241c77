/*
 * Builds dated log file names and deletes old files whose names fit that form. The clean-up
 * gathers all candidates first, then passes each to a removal callable.
 */
#include "log/LogFiles.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <vector>

#include "log/Log.h"
#include "log/LogToFile.h"

namespace norv::log {

std::string LogFileName(std::chrono::system_clock::time_point start, long pid) {
  std::string name = LogToFile::FormatLocalTime(start);
  for (char& c : name) {
    if (c == ':') c = '-';
  }
  return name + "_" + std::to_string(pid) + "_Norv_Zederid.log";
}

}  // namespace norv::log

void CleanOldLogFiles(const std::string& folder, unsigned long days) {
  CleanOldLogFiles(folder, days, [](const std::string& path) { std::filesystem::remove(path); });
}

void CleanOldLogFiles(const std::string& folder, unsigned long days,
                      const std::function<void(const std::string& path)>& remove) {
  namespace fs = std::filesystem;
  // With an error code, a missing or unreadable folder ends the clean-up quietly instead of
  // throwing.
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;

  static const std::regex kPattern(R"(^\d\d\d\d-\d\d-\d\dT.*_Norv_Zederid.log$)");
  // For days = 7 the limit lies 604800 s before now; a file written exactly at the limit is kept.
  const long long limit = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(days) * 86400LL;

  // Deleting during the scan would leave it unspecified whether the iterator still sees the
  // removed entries.
  std::vector<std::string> old;
  // A read error ends the scan, but the files found until then are still deleted.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string path = it->path().string();
    struct stat st {};
    // lstat: a link named like a log file is not a log file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<long long>(st.st_mtime) >= limit) continue;
    if (!std::regex_match(it->path().filename().string(), kPattern)) continue;
    old.push_back(path);
  }

  for (const std::string& path : old) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "CleanOldLogFiles: Deleting old log-file: \"" << path << "\"";
    try {
      remove(path);
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << "CleanOldLogFiles: Failed to remove \"" << path << "\": " << e.what();
    }
  }
}
