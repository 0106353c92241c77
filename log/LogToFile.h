#pragma once
// The engine handler that writes the run's log file: one line per record,
// flushed at once. Write is entered only under the engine's mutex, on the
// thread that logged the record.

#include <sys/types.h>

#include <functional>
#include <string>

#include "log/LogEngine.h"

namespace norv::log {

class LogToFile : public LogEventHandler {
 public:
  // Where the thread id of a line comes from; gettid() unless a test sets one.
  using ThreadIdSource = std::function<pid_t()>;

  // Replaces a regular file left at path and creates the file anew (never
  // through a symbolic link). Throws ExceptionBase<LogEventHandler>
  // "Failed to open log-file for append" when it can't.
  LogToFile(const std::string& path, std::string name, int level, int mask);
  ~LogToFile() override;
  LogToFile(const LogToFile&) = delete;
  LogToFile& operator=(const LogToFile&) = delete;

  void Write(const LogRecord& record) override;
  std::string GetFilePath() const override { return path_; }

  void SetThreadIdSource(ThreadIdSource source) { threadId_ = std::move(source); }

  // The line Write appends for record, written by thread threadId, with its
  // line end.
  static std::string FormatLine(const LogRecord& record, pid_t threadId);

  // ISO extended local time "YYYY-MM-DDTHH:MM:SS[.ffffff]"; the fraction is
  // left out when it is zero.
  static std::string FormatLocalTime(std::chrono::system_clock::time_point time);

 private:
  // Appends everything after the time stamp.
  static void AppendRest(std::string& line, const LogRecord& record, pid_t threadId);

  std::string path_;
  int fd_ = -1;
  ThreadIdSource threadId_;
  // Local time of the last line's whole second: local time conversion costs
  // more than the rest of a line, and most lines share their second.
  long long cachedSecond_ = -1;
  std::string cachedSecondText_;
  std::string line_;
  // Part of the last line reached the file, but not its end.
  bool cut_ = false;
};

}  // namespace norv::log
