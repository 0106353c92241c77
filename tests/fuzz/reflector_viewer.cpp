// The reflector as the viewers' server: a script of capture changes, moves,
// resizes, cursor updates and viewer messages (seeds in
// corpus/reflector_viewer) must leave every viewer with a stream it can read
// and a picture equal to the framebuffer once nothing more is owed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/reflector/ModelSessions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = testsupport::RunViewerScript(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "model viewer: %s\n", fault.c_str());
    __builtin_trap();
  }
  return 0;
}
