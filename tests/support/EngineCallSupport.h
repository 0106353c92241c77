#pragma once
// What tests and benchmarks that place calls through the real engine share:
// an engine that listens to no audio device, the settings of a call between
// peers on 127.0.0.1, and the codecs the recording media double lists.

#include <memory>
#include <stdexcept>
#include <vector>

#include "voip/DevEventHandler.h"
#include "voip/VoipEngine.h"
#include "voip/VoipEngineRtp.h"
#include "voip/VoipEngineSettings.h"

namespace testsupport {

// The device listener cannot be made: the engine logs it and goes on.
class ListenerlessEngine : public norv::impl::VoipEngine {
 protected:
  std::shared_ptr<norv::impl::DevEventHandler> MakeDevEventHandler() override {
    throw std::runtime_error("no device listener in this test");
  }
};

// No STUN, the offer's own codec list, SIP on 127.0.0.1, the call's URI as
// given, and no transport server.
inline void UseLoopbackCallSettings(norv::impl::VoipEngineSettings& f) {
  f.stun_servers_.clear();
  f.codecs_.clear();
  f.sip_local_ip_addr_ = "127.0.0.1";
  f.sip_tls_ = norv::impl::VoipEngineSettings::SIP_TLS_AUTO;
  f.sip_use_tcp_ = false;
  f.force_sip_via_transport_ = false;
  f.transport_server_address_.clear();
  f.tls_transport_server_address_.clear();
}

inline std::vector<norv::impl::VoipEngineRtp::Codec> CallCodecs() {
  return {{0, 9, "G722", 16000, 1}, {1, 0, "PCMU", 8000, 1}, {2, 8, "PCMA", 8000, 1}};
}

}  // namespace testsupport
