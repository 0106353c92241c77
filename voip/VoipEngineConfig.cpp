#include "voip/VoipEngineConfig.h"

namespace norv::impl {

VoipEngineConfig::VoipEngineConfig(const VoipEngineConfig& other)
    : VoipEngineSettings(other.Snapshot()), std::enable_shared_from_this<VoipEngineConfig>() {}

VoipEngineConfig& VoipEngineConfig::operator=(const VoipEngineConfig& other) {
  if (this == &other) return *this;
  VoipEngineSettings copy = other.Snapshot();
  std::lock_guard<std::mutex> lock(mutex_);
  static_cast<VoipEngineSettings&>(*this) = std::move(copy);
  return *this;
}

VoipEngineConfig& VoipEngineConfig::Instance() {
  // Held by a shared reference so that users may take weak or shared
  // references to it; the function-local holder dies at process exit.
  static const std::shared_ptr<VoipEngineConfig> instance = std::make_shared<VoipEngineConfig>();
  return *instance;
}

VoipEngineSettings VoipEngineConfig::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return *this;
}

}  // namespace norv::impl
