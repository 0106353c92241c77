#pragma once
// printf-style front ends (category GENERAL; formatted into a 2048-byte
// buffer only when the level is on) and small stream writers.

#include <cstdarg>
#include <exception>
#include <iosfwd>
#include <string>

#include "log/LogLevel.h"

#define NORV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void LogPrintfV(int level, const char* format, va_list args);
void LogError(const char* format, ...) NORV_PRINTF(1, 2);    // ERROR
void LogWarning(const char* format, ...) NORV_PRINTF(1, 2);  // WARN
void LogInfo(const char* format, ...) NORV_PRINTF(1, 2);     // INFO
void LogDebug(const char* format, ...) NORV_PRINTF(1, 2);    // DEBUG
void LogTrace(const char* format, ...) NORV_PRINTF(1, 2);    // TRACE1
void LogAtLevel(int level, const char* format, ...) NORV_PRINTF(2, 3);
// The code is accepted for compatibility and not used.
void LogPrintf(int level, int code, const char* format, ...) NORV_PRINTF(3, 4);

// The trace and debug front ends for hot paths: the line is formatted only
// when its level is on.
#define LOG_TRACE_IF_ON(...)                                                          \
  do {                                                                                \
    if (IsLogEnabled(norv::log::TRACE1, norv::log::GENERAL)) LogTrace(__VA_ARGS__);   \
  } while (0)
#define LOG_DEBUG_IF_ON(...)                                                          \
  do {                                                                                \
    if (IsLogEnabled(norv::log::DEBUG, norv::log::GENERAL)) LogDebug(__VA_ARGS__);    \
  } while (0)

// "{errno N: text}", with "*** Missing error explanation ***" when the C
// library has no text for N.
std::string FormatErrno(int number);

namespace norv::log {
void WriteQuoted(std::ostream& out, const std::string& text);
void WriteException(std::ostream& out, const std::exception& e);
}  // namespace norv::log
