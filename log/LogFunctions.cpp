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
  const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
  std::size_t length = written > 0 ? std::strlen(buffer) : 0;
  if (written >= static_cast<int>(sizeof buffer) && length == sizeof buffer - 1) {
    // The cut must not leave half a UTF-8 character: the line may go on
    // into XML for the web UI, whose readers refuse the whole message.
    std::size_t lead = length;
    while (lead > 0 && length - lead < 3 && (static_cast<unsigned char>(buffer[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto first = static_cast<unsigned char>(buffer[lead - 1]);
      const std::size_t need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      if (need > 1 && lead - 1 + need > length) length = lead - 1;
    }
  }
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
