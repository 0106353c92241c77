#pragma once
// The launcher keeps no log file: its warnings and errors, from any thread,
// go to its standard error as "LEVEL: text" lines, as its own start-up
// errors do, where the desktop session's log keeps them.

#include "log/LogEngine.h"

namespace launcher {

class StderrLog : public norv::log::LogEventHandler {
 public:
  StderrLog();
  void Write(const norv::log::LogRecord& record) override;
};

}  // namespace launcher
