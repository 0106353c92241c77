// SCEL capabilities from a peer, as SCIP carries them inside a session
// initiation: refused or read, never more; whatever reads is written in both
// name forms and reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "conference/CvlScip.h"

// The replay inside the test program names the entry point apart from the
// other targets built into it.
#ifndef NORV_SCEL_FUZZ_ENTRY
#define NORV_SCEL_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int NORV_SCEL_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  const std::string text = "<commands version=\"1\"><from>scip:alice@a.invalid</from><command><dialogId><local>4"
                           "</local></dialogId><sInit><dt>A</dt>" + std::string(reinterpret_cast<const char*>(data), size) +
                           "</sInit></command></commands>";
  CvlScipCommands* d = CvlScipCommandsParse(text.data(), text.size(), CvlAllocatorDefault());
  if (!d) return 0;
  CvlScipCommands copy;
  Check(CvlScipCommandsConstructCopy(&copy, d) != nullptr && CvlScipCommandsEqual(&copy, d));
  CvlScipCommandsDestruct(&copy);
  for (bool compact : {false, true}) {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    Check(CvlScipCommandsSerializeDocument(d, false, compact, &out));
    CvlScipCommands* again = CvlScipCommandsParse(CvlStringCStr(&out), CvlStringLength(&out), CvlAllocatorDefault());
    Check(again != nullptr && CvlScipCommandsEqual(again, d));
    CvlScipCommandsDelete(again);
    CvlStringDestruct(&out);
  }
  CvlScipCommandsDelete(d);
  return 0;
}
