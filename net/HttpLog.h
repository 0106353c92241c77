#pragma once
// Log lines of the HTTP clients, written through the tunnel's logging facade
// (bosh::logger). Texts use positional placeholders ("%1%"); a line whose
// text cannot be formatted is dropped. Each class is written at a fixed
// severity: error ERROR, failure WARN, progress INFO, detail TRACE1.
// Any thread.
#include <string>

#include "bosh/common/logger.h"

namespace http_client {

enum class LogClass { Error, Failure, Progress, Detail };

// Routes bosh::logger into the application's log (category NETWORK) at the
// level of the same number as each line's severity. Start-up calls it; the
// first HTTP client line does too. Idempotent.
void RouteBoshLog();

class HttpLog {
 public:
  static int SeverityOf(LogClass c);
  static bool Enabled(LogClass c);

  template <class... Args>
  static void Line(LogClass c, const char* text, const Args&... args) {
    if (!Enabled(c)) return;
    bosh::logger::instance().format_and_write(SeverityOf(c), text, args...);
  }
};

}  // namespace http_client
