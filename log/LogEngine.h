#pragma once
// The process's single log engine and the base of its named handlers.
// Statements come from every thread; handlers are entered only under the
// engine's recursive mutex, so they see one global order of records.

#include <chrono>
#include <locale>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogLevel.h"

namespace norv::log {

struct LogRecord {
  int level = 0;
  int category = 0;
  std::string text;
  // Local wall-clock time taken when the engine received the record.
  std::chrono::system_clock::time_point time;
};

class LogEventHandler {
 public:
  LogEventHandler(std::string name, int level, int mask);
  virtual ~LogEventHandler();

  virtual void Write(const LogRecord& record) = 0;
  virtual std::string GetFilePath() const;

  const std::string& name() const { return name_; }
  int level() const { return level_; }
  void set_level(int level) { level_ = level; }
  int mask() const { return mask_; }
  const std::locale& locale() const { return locale_; }

 private:
  std::string name_;
  int level_;  // guarded by the engine's mutex
  int mask_;
  std::locale locale_;
};

class LogEngine {
 public:
  // Makes this the process-wide engine.
  LogEngine();
  // Clears the process-wide engine; level and filter drop to 0.
  ~LogEngine();
  LogEngine(const LogEngine&) = delete;
  LogEngine& operator=(const LogEngine&) = delete;

  // The process-wide engine, or null.
  static LogEngine* Instance();

  void Dispatch(int level, int category, std::string text);
  // Dispatch on the process-wide engine, if any; that engine can't end
  // meanwhile. Any thread.
  static void DispatchToInstance(int level, int category, std::string text);
  void AddHandler(std::shared_ptr<LogEventHandler> handler);
  void RemoveHandler(const std::string& name);
  // Throws ExceptionBase<LogEventHandler> "Handler <name> not found".
  std::shared_ptr<LogEventHandler> GetLogHandler(const std::string& name);
  // An empty name sets every handler.
  void SetLogLevel(int level, const std::string& name);
  static void OverrideLogLevel(int level);

  // Adds a file handler named "file" with the mask of all categories.
  void AddLogFile(const std::string& path, int level);
  // Path of the handler named "file"; empty when there is none.
  std::string GetLogFilePath();

 private:
  void Recompute();

  std::recursive_mutex mutex_;
  std::vector<std::shared_ptr<LogEventHandler>> handlers_;
  int depth_ = 0;
};

}  // namespace norv::log
