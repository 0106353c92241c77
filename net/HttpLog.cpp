#include "net/HttpLog.h"

#include "log/Log.h"

namespace http_client {

namespace {
int LevelOf(LogClass c) {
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
}  // namespace

bool HttpLog::Enabled(LogClass c) { return IsLogEnabled(LevelOf(c), norv::log::NETWORK); }

void HttpLog::Write(LogClass c, const std::string& text) { NORV_LOG(LevelOf(c), norv::log::NETWORK) << text; }

}  // namespace http_client
