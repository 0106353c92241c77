#include "log/LogFunctions.h"

#include <cstdio>
#include <cstring>
#include <ostream>

#include "log/LogEngine.h"
#include "log/LogMessage.h"

void LogPrintfV(int level, const char* format, va_list args) {
  // A line nobody keeps is not worth formatting.
  if (!IsLogEnabled(level, norv::log::GENERAL)) return;
  // Straight to the engine: a stream statement would cost a stream and a
  // copy of the text per line.
  char buffer[2048];
  buffer[0] = '\0';
  // What a %s or %c put before a NUL ends the text there, as in a stream.
  const std::size_t length = std::vsnprintf(buffer, sizeof buffer, format, args) > 0 ? std::strlen(buffer) : 0;
  norv::log::LogEngine::DispatchToInstance(level, norv::log::GENERAL, std::string(buffer, length));
}

#define NORV_FORWARD_PRINTF(level, last)  \
  va_list args;                           \
  va_start(args, last);                   \
  LogPrintfV((level), format, args);      \
  va_end(args)

void LogError(const char* format, ...) { NORV_FORWARD_PRINTF(norv::log::ERROR, format); }
void LogWarning(const char* format, ...) { NORV_FORWARD_PRINTF(norv::log::WARN, format); }
void LogInfo(const char* format, ...) { NORV_FORWARD_PRINTF(norv::log::INFO, format); }
void LogDebug(const char* format, ...) { NORV_FORWARD_PRINTF(norv::log::DEBUG, format); }
void LogTrace(const char* format, ...) { NORV_FORWARD_PRINTF(norv::log::TRACE1, format); }
void LogAtLevel(int level, const char* format, ...) { NORV_FORWARD_PRINTF(level, format); }
void LogPrintf(int level, int /*code*/, const char* format, ...) { NORV_FORWARD_PRINTF(level, format); }

#undef NORV_FORWARD_PRINTF

std::string FormatErrno(int number) {
  char buffer[512] = {};
  // The GNU strerror_r may return a static text instead of filling buffer.
  const char* text = strerror_r(number, buffer, sizeof buffer);
  std::string explanation = text != nullptr ? text : "";
  // glibc invents "Unknown error N" where it has no text of its own.
  if (explanation.empty() || explanation.compare(0, 13, "Unknown error") == 0) {
    explanation = "*** Missing error explanation ***";
  }
  return "{errno " + std::to_string(number) + ": " + explanation + "}";
}

namespace norv::log {

void WriteQuoted(std::ostream& out, const std::string& text) { out << '"' << text << '"'; }

void WriteException(std::ostream& out, const std::exception& e) { out << e.what(); }

}  // namespace norv::log
