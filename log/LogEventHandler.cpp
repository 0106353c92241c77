/*
 * Gives log handlers their common state, including the global locale at construction, and an empty
 * default path.
 */
#include "log/LogEngine.h"

namespace norv::log {

LogEventHandler::LogEventHandler(std::string name, int level, int mask)
    : name_(std::move(name)), level_(level), mask_(mask), locale_() {}

LogEventHandler::~LogEventHandler() = default;

std::string LogEventHandler::GetFilePath() const { return std::string(); }

}  // namespace norv::log
