#include "voip/VoipEngineConfig.h"

namespace norv::impl {

VoipEngineConfig& VoipEngineConfig::Instance() {
  // Held by a shared reference so that users may take weak or shared
  // references to it; the function-local holder dies at process exit.
  static const std::shared_ptr<VoipEngineConfig> instance = std::make_shared<VoipEngineConfig>();
  return *instance;
}

}  // namespace norv::impl
