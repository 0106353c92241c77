// A participant, selected-participant or mesh package from a focus: each
// reader refuses it or reads it, never more; whatever reads is written with
// and without the namespace, compact and long, and each form reads back
// equal.
#include <cstddef>
#include <cstdint>

#include "conference/cmcp/CvlMeshPackageDocument.h"
#include "conference/cmcp/CvlParticipantPackageDocument.h"
#include "conference/cmcp/CvlSelectedParticipantPackageDocument.h"
#include "tests/fuzz/WrittenForms.h"

// The replay inside the test program names the entry point apart from the
// other targets built into it.
#ifndef NORV_EVENT_PACKAGES_FUZZ_ENTRY
#define NORV_EVENT_PACKAGES_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace {

template <typename T>
void RoundTrip(const char* text, size_t size, T* (*parse)(const char*, size_t, CvlAllocator*),
               void (*destroy)(T*), bool (*write)(const T*, bool, bool, CvlString*),
               bool (*equal)(const T*, const T*)) {
  T* p = parse(text, size, CvlAllocatorDefault());
  if (!p) return;
  fuzzsupport::WrittenFormsReadBack(p, write, parse, equal, destroy);
  destroy(p);
}

}  // namespace

extern "C" int NORV_EVENT_PACKAGES_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  RoundTrip(text, size, CvlPartPkgParticipantPackageParse, CvlPartPkgParticipantPackageDelete,
            CvlPartPkgParticipantPackageSerializeDocument, CvlPartPkgParticipantPackageEqual);
  RoundTrip(
      text, size, CvlSelPartPkgSelectedParticipantPackageParse, CvlSelPartPkgSelectedParticipantPackageDelete,
      CvlSelPartPkgSelectedParticipantPackageSerializeDocument, CvlSelPartPkgSelectedParticipantPackageEqual);
  RoundTrip(text, size, CvlMeshPkgMeshPackageParse, CvlMeshPkgMeshPackageDelete,
            CvlMeshPkgMeshPackageSerializeDocument, CvlMeshPkgMeshPackageEqual);
  return 0;
}
