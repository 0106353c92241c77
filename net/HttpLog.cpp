/*
 * Connects the tunnel's logging facade to the application's log: the route is installed once, then
 * each query maps a line's class to a severity and asks the facade.
 */
#include "net/HttpLog.h"

#include <mutex>

#include "log/Log.h"

namespace http_client {

namespace {
// Every class passes the facade; the application's level filter decides.
constexpr int kRoutedThreshold = 4;

bool AppLogWants(int severity) { return IsLogEnabled(severity, norv::log::NETWORK); }
}  // namespace

void RouteBoshLog() {
  static std::once_flag once;
  // Concurrent first callers wait here until the install is done.
  std::call_once(once, [] {
    bosh::logger::instance().install(
        [](int severity, const std::string& text) { NORV_LOG(severity, norv::log::NETWORK) << text; },
        kRoutedThreshold, &AppLogWants);
  });
}

int HttpLog::SeverityOf(LogClass c) {
  switch (c) {
    case LogClass::Error:
      return norv::log::ERROR;
    case LogClass::Failure:
      return norv::log::WARN;
    case LogClass::Progress:
      return norv::log::INFO;
    case LogClass::Detail:
      return norv::log::TRACE1;
  }
  return norv::log::TRACE1;
}

bool HttpLog::Enabled(LogClass c) {
  // Routing comes first, so that even the first line is judged with the sink in place.
  RouteBoshLog();
  const int severity = SeverityOf(c);
  return bosh::logger::instance().wanted(bosh::logger::class_of(severity), severity);
}

}  // namespace http_client
