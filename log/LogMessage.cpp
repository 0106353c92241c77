#include "log/LogMessage.h"

#include "log/LogEngine.h"

void LogMessage::Commit() {
  if (committed_) return;
  committed_ = true;
  norv::log::LogEngine::DispatchToInstance(level_, category_, stream_.str());
  // Release the buffer now rather than at the end of the enclosing scope.
  std::ostringstream().swap(stream_);
}
