#pragma once
// Older spelling of testsupport::RecordingHandler, for tests not yet moved.
#include "support/LogCapture.h"

namespace logtest {
class RecordingHandler : public testsupport::RecordingHandler {
 public:
  using testsupport::RecordingHandler::RecordingHandler;
  std::vector<norv::log::LogRecord> records() const { return Records(); }
  std::vector<std::string> texts() const { return Texts(); }
};
}  // namespace logtest
