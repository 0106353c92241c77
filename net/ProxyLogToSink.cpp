/*
 * Gives each line one destination: a sink takes it at any severity, and the switch runs only
 * without one.
 */
#include "net/ProxyLogToSink.h"

#include "log/Log.h"

void LogToSink(const std::shared_ptr<IRemoteLogger>& sink, IRemoteLogger::pl_log_severity severity,
               const std::string& text) {
  if (sink) {
    sink->Log(severity, text);
    return;
  }
  switch (severity) {
    case IRemoteLogger::INFO:
      LogAtLevel(norv::log::INFO, "%s", text.c_str());
      break;
    case IRemoteLogger::WARN:
      LogAtLevel(norv::log::WARN, "%s", text.c_str());
      break;
    case IRemoteLogger::ERROR:
      LogAtLevel(norv::log::ERROR, "%s", text.c_str());
      break;
    // Without a sink, a severity outside the three is dropped silently.
    default:
      break;
  }
}
