#pragma once
// A log sink that forwards lines to the web UI.
#include <string>

class IRemoteLogger {
 public:
  enum pl_log_severity { INFO = 0, WARN = 1, ERROR = 2 };

  virtual ~IRemoteLogger() = default;
  // Sends one line; no result. Implementations say which threads may call.
  virtual void Log(pl_log_severity severity, const std::string& text) = 0;
};
