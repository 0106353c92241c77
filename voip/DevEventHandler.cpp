#include "voip/DevEventHandler.h"

#include <utility>

#include "log/Exception.h"
#include "voip/PosixDevEventHandler.h"

namespace norv::impl {

std::shared_ptr<DevEventHandler> DevEventHandler::GetNewInstance() {
  auto handler = std::make_shared<PosixDevEventHandler>();
  if (!handler->Init()) NORV_THROW(DevEventHandler, "Failed to initialize device change notification callback");
  return handler;
}

DevEventHandler::~DevEventHandler() { SetCallback(Callback()); }

void DevEventHandler::SetCallback(Callback callback) {
  Callback old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(callback_, std::move(callback));
  }
  // The old one's captures (a reference to the engine) are let go outside the lock.
}

DevEventHandler::Callback DevEventHandler::GetCallback() {
  std::lock_guard<std::mutex> lock(mutex_);
  return callback_;
}

}  // namespace norv::impl
