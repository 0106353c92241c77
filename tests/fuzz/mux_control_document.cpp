// A document the transport server sends on the control channel: parsed
// into a server message or refused with an error, never more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/ControlDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  norv::transport::client::impl::ServerMessage message;
  int errorCode = 0;
  std::string description;
  if (!norv::transport::client::impl::ControlDocument::Parse(text, message, errorCode, description) && description.empty()) {
    __builtin_trap();
  }
  return 0;
}
