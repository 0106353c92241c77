#pragma once
// Levels, categories and the enabled-test every log statement makes first.

#include <atomic>
#include <iosfwd>
#include <string>

namespace norv::log {

// Higher numbers are more verbose.
enum LogLevel : int {
  FATAL = 0,
  ERROR = 1,
  WARN = 2,
  INFO = 3,
  NOTICE = 4,
  DEBUG = 5,
  TRACE1 = 6,
  TRACE2 = 7,
  TRACE3 = 8,
  TRACE4 = 9,
};

// Bits of a record's (and a handler's) category mask.
enum LogCategory : int {
  GENERAL = 0x1,
  SECURITY = 0x2,
  TRANSFER = 0x4,
  AUTH = 0x8,
  IO = 0x10,
  NETWORK = 0x20,
  THREADS = 0x40,
  IPC = 0x80,
  STATS = 0x100,
  FUNCTION_CALL = 0x200,
};
constexpr int ALL_CATEGORIES = 0x3FF;

// Name of a level 0-9 ("FATAL" ... "TRACE4").
const char* LogLevelName(int level);

// The level whose name equals text exactly; throws
// norv::ExceptionBase<LogEventHandler> "No such log-level" otherwise.
int ParseLogLevel(const std::string& text);

// Names of the bits of (mask & ~excluded) joined by "|", plus one blank when
// any was written.
void WriteCategoryNames(std::ostream& out, int mask, int excluded = 0);
// The same names appended to a string.
void AppendCategoryNames(std::string& out, int mask, int excluded = 0);

namespace detail {
// Process-wide values kept by the engine; read without a lock.
extern std::atomic<int> g_currentLevel;
extern std::atomic<int> g_filter;
}  // namespace detail

}  // namespace norv::log

// True when a statement of this level and category would reach a handler.
// Two relaxed reads: made before any formatting.
inline bool IsLogEnabled(int level, int category) {
  return norv::log::detail::g_currentLevel.load(std::memory_order_relaxed) >= level &&
         (norv::log::detail::g_filter.load(std::memory_order_relaxed) & category) != 0;
}
