#pragma once
// The stream statement: built only when IsLogEnabled passed, handed to the
// engine once, when the statement ends.

#include <sstream>

#include "log/LogLevel.h"

class LogMessage {
 public:
  LogMessage(int level, int category) : level_(level), category_(category) {}
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage() { Commit(); }

  std::ostream& stream() { return stream_; }
  int level() const { return level_; }
  int category() const { return category_; }

  // Hands the record to the process-wide engine (dropped when there is none).
  // Later calls do nothing.
  void Commit();

 private:
  std::ostringstream stream_;
  int level_;
  int category_;
  bool committed_ = false;
};

// NORV_LOG(norv::log::DEBUG, norv::log::NETWORK) << "Func: " << value;
// Nothing after the macro is evaluated when the statement is disabled.
#define NORV_LOG(level, category)                   \
  if (!::IsLogEnabled((level), (category))) {       \
  } else                                            \
    ::LogMessage((level), (category)).stream()
