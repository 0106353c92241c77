// The reflector as a host's client: any bytes after the host's handshake
// (hand-made seeds in corpus/reflector_host) must leave every viewer,
// served in raw, Hextile and Tight as it asks, with a stream it can read and
// a picture equal to the framebuffer once nothing more is owed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/reflector/ModelSessions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = testsupport::RunHostStream(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "model viewer: %s\n", fault.c_str());
    __builtin_trap();
  }
  return 0;
}
