// A presence document from a peer: refused or read, never more; whatever
// reads is written with and without the namespace, compact or long, in the
// same text apart from the root's name, and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "conference/cmcp/CvlPresencePackageDocument.h"

// The replay inside the test program names the entry point apart from the
// other targets built into it.
#ifndef NORV_PRESENCE_FUZZ_ENTRY
#define NORV_PRESENCE_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int NORV_PRESENCE_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  CvlPresencePackagePresence* p = CvlPresencePackagePresenceParse(text, size, CvlAllocatorDefault());
  if (!p) return 0;
  for (bool withNamespace : {false, true}) {
    CvlString longForm, compactForm;
    CvlStringConstruct(&longForm, nullptr);
    CvlStringConstruct(&compactForm, nullptr);
    Check(CvlPresencePackagePresenceSerializeDocument(p, withNamespace, false, &longForm));
    Check(CvlPresencePackagePresenceSerializeDocument(p, withNamespace, true, &compactForm));
    Check(CvlStringEqual(&longForm, &compactForm));
    CvlPresencePackagePresence* again =
        CvlPresencePackagePresenceParse(CvlStringCStr(&longForm), CvlStringLength(&longForm), CvlAllocatorDefault());
    Check(again != nullptr && CvlPresencePackagePresenceEqual(again, p));
    CvlPresencePackagePresenceDelete(again);
    CvlStringDestruct(&longForm);
    CvlStringDestruct(&compactForm);
  }
  CvlPresencePackagePresenceDelete(p);
  return 0;
}
