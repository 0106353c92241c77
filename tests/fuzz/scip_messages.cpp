// A SCIP document from a peer, read as commands and as replies: refused or
// read, never more; whatever reads is copied equal, written in every form,
// and what it writes reads back equal. A required list left out at the end
// of its parent reads as empty (the reader's leniency), and written empty
// it is missing before the required siblings that follow: such a record
// may not read back at all.
#include <cstddef>
#include <cstdint>

#include "conference/CvlScip.h"
#include "tests/fuzz/WrittenForms.h"

// The replay inside the test program names the entry point apart from the
// other targets built into it.
#ifndef NORV_SCIP_FUZZ_ENTRY
#define NORV_SCIP_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace {

using fuzzsupport::Check;

template <typename T, typename Copy, typename Destruct, typename Write, typename Read, typename Equal,
          typename Delete>
void RoundTrip(const T* d, Copy copy, Destruct destruct, Write write, Read read, Equal equal, Delete remove) {
  T copied;
  Check(copy(&copied, d) != nullptr && equal(&copied, d));
  destruct(&copied);
  fuzzsupport::WrittenFormsReadBack(d, write, read, equal, remove, /*mayRefuse=*/true);
}

}  // namespace

extern "C" int NORV_SCIP_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  CvlScipCommands* c = CvlScipCommandsParse(text, size, CvlAllocatorDefault());
  if (c)
    RoundTrip(c, CvlScipCommandsConstructCopy, CvlScipCommandsDestruct, CvlScipCommandsSerializeDocument,
              CvlScipCommandsParse, CvlScipCommandsEqual, CvlScipCommandsDelete);
  CvlScipCommandsDelete(c);
  CvlScipReplies* r = CvlScipRepliesParse(text, size, CvlAllocatorDefault());
  if (r)
    RoundTrip(r, CvlScipRepliesConstructCopy, CvlScipRepliesDestruct, CvlScipRepliesSerializeDocument,
              CvlScipRepliesParse, CvlScipRepliesEqual, CvlScipRepliesDelete);
  CvlScipRepliesDelete(r);
  Check(!(c && r));
  return 0;
}
