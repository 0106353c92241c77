/*
 * Formats a record as one string and passes it straight to write, without stdio buffering.
 */
#include "launchers/starter/StderrLog.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace launcher {

StderrLog::StderrLog() : LogEventHandler("stderr", norv::log::WARN, norv::log::ALL_CATEGORIES) {}

void StderrLog::Write(const norv::log::LogRecord& record) {
  std::string line = std::string(norv::log::LogLevelName(record.level)) + ": " + record.text + "\n";
  // One write may take only part: if 20 of 50 bytes went out, the next pass sends 30 from offset
  // 20.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace launcher
