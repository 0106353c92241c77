/*
 * Holds the two process-wide values that IsLogEnabled reads, turns levels and category masks into
 * text, and turns level names back into numbers. Both name tables are indexed by position, so
 * their order must follow the enums. Entry i names level i in one and bit 1 << i in the other.
 */
#include "log/LogLevel.h"

#include <ostream>

#include "log/Exception.h"
#include "log/LogEngine.h"

namespace norv::log {

namespace detail {
std::atomic<int> g_currentLevel{0};
std::atomic<int> g_filter{0};
}  // namespace detail

namespace {
const char* const kLevelNames[] = {"FATAL", "ERROR",  "WARN",   "INFO",   "NOTICE",
                                   "DEBUG", "TRACE1", "TRACE2", "TRACE3", "TRACE4"};
const char* const kCategoryNames[] = {"GENERAL", "SECURITY", "TRANSFER", "AUTH",  "IO",
                                      "NETWORK", "THREADS",  "IPC",      "STATS", "FUNCTION_CALL"};
}  // namespace

const char* LogLevelName(int level) {
  // Callers pass 0-9; an out-of-range value must not read past the table.
  if (level < FATAL || level > TRACE4) return "UNKNOWN";
  return kLevelNames[level];
}

int ParseLogLevel(const std::string& text) {
  for (int level = FATAL; level <= TRACE4; ++level) {
    if (text == kLevelNames[level]) return level;
  }
  NORV_THROW(LogEventHandler, "No such log-level");
}

void AppendCategoryNames(std::string& out, int mask, int excluded) {
  // Mask 0x12 with nothing excluded gives "SECURITY|IO " in bit order; mask 0x1 with GENERAL
  // excluded adds nothing, not even the blank.
  const int bits = mask & ~excluded;
  bool any = false;
  for (int i = 0; i < 10; ++i) {
    if ((bits & (1 << i)) == 0) continue;
    if (any) out += '|';
    out += kCategoryNames[i];
    any = true;
  }
  if (any) out += ' ';
}

void WriteCategoryNames(std::ostream& out, int mask, int excluded) {
  std::string names;
  AppendCategoryNames(names, mask, excluded);
  out << names;
}

}  // namespace norv::log
