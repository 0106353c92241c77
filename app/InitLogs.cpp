/*
 * Picks the log level and the retention time from the ini file, opens the dated log file through
 * the log engine, points the link at it and removes old logs. The settings are read first, so a
 * bad RetentionDays or a level of 0 ends the work before anything is created. The file is added
 * before the link is made, because the link step reports its own trouble through the log. Link
 * trouble is only logged; a missing engine or a bad retention value throws.
 */
#include "app/InitLogs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

#include "log/Log.h"
#include "log/LogEngine.h"
#include "log/LogFiles.h"
#include "platform/Fs.h"
#include "utilities/IniFile.h"

namespace {

using norv::log::LogEventHandler;

constexpr int kDefaultLevel = norv::log::DEBUG;
constexpr unsigned long kDefaultRetentionDays = 2;

// An unsigned decimal number of at most 32 bits; anything else throws.
unsigned long ParseRetentionDays(const std::string& text) {
  unsigned long long value = 0;
  bool digits = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // can't overflow its 64 bits. "4294967295" passes and "4294967296" is refused.
    if (value > std::numeric_limits<unsigned int>::max()) {
      digits = false;
      break;
    }
  }
  if (!digits) NORV_THROW(LogEventHandler, "Invalid NorvLog/RetentionDays value \"" + text + "\"");
  return static_cast<unsigned long>(value);
}

// The text must match exactly. Only "0" turns the log file off; an empty text or "5" gives the
// default level.
int LevelFromTracking(const std::string& value) {
  if (value == "0") return 0;
  if (value == "1") return norv::log::WARN;
  if (value == "2") return norv::log::NOTICE;
  if (value == "3") return norv::log::DEBUG;
  if (value == "4") return norv::log::TRACE1;
  return kDefaultLevel;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string UtcNowWholeSeconds() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  return buffer;
}

void LinkToNewest(const std::string& logsFolder, const std::string& logPath) {
  const std::string link = Join(logsFolder, "Norv_Zederid.txt");
  struct stat st {};
  // lstat looks at the link itself, so a link whose log file has already been deleted is found and
  // removed too; stat would report it as absent and the old name would stay in the way.
  if (::lstat(link.c_str(), &st) == 0 && ::unlink(link.c_str()) != 0) {
    // The file is already being written: a stale link is no reason to call
    // the whole log set-up failed.
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "InitLogs: Failed to delete link \"" << link << "\": " << FormatErrno(errno);
    return;
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "InitLogs: Creating symbolic link: \"" << link << "\" --> \"" << logPath << "\"";
  const int error = plat::fs::Symlink(logPath, link);
  if (error == 0) return;
  if (error == EPERM || error == EACCES) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "InitLogs: Insufficient privileges to create link. You can change this in the machines policy editor";
  } else {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL) << "InitLogs: Failed to create link: " << FormatErrno(error);
  }
}

}  // namespace

int InitLogs(const iniFile& ini, bool skip, const std::string& logsFolder) {
  int level = kDefaultLevel;
  unsigned long retentionDays = kDefaultRetentionDays;
  if (!skip) {
    CString value;
    // A "NorvLog" section hides "Tracking" completely: even when it has no Level, the default
    // applies and Tracking/level isn't consulted.
    if (ini.HasSection("NorvLog")) {
      if (ini.GetValue("NorvLog", "Level", value)) {
        try {
          level = norv::log::ParseLogLevel(value.c_str());
        } catch (const norv::ExceptionBase<LogEventHandler>&) {
          // An unknown level name falls back to the default, while a bad RetentionDays below is
          // left to throw to the caller.
          level = kDefaultLevel;
        }
      }
      CString days;
      if (ini.GetValue("NorvLog", "RetentionDays", days)) retentionDays = ParseRetentionDays(days.c_str());
    } else if (ini.GetValue("Tracking", "level", value)) {
      level = LevelFromTracking(value.c_str());
      if (level == 0) return 0;
    }
  }

  // The process id goes into the name along with the time, so that two clients started together
  // can have separate files.
  const std::string logPath =
      Join(logsFolder, norv::log::LogFileName(std::chrono::system_clock::now(), static_cast<long>(::getpid())));

  norv::log::LogEngine* engine = norv::log::LogEngine::Instance();
  if (engine == nullptr) NORV_THROW(LogEventHandler, "No LogEngine instance");
  engine->AddLogFile(logPath, level);

  LinkToNewest(logsFolder, logPath);

  if (IsLogEnabled(norv::log::INFO, norv::log::GENERAL)) {
    LogInfo("Norv Zederid starting up. Time in UTC is: %s", UtcNowWholeSeconds().c_str());
  }
  CleanOldLogFiles(logsFolder, retentionDays);
  return level;
}
