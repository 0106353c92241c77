#pragma once
// Sends a line to the web UI's log sink when one is given, else to the
// application log (INFO, WARN, ERROR for severities 0, 1, 2). Any thread.
#include <memory>
#include <string>

#include "controller/IRemoteLogger.h"

void LogToSink(const std::shared_ptr<IRemoteLogger>& sink, IRemoteLogger::pl_log_severity severity,
               const std::string& text);
