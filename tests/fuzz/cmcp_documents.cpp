// A CMCP document from a peer, read as commands and as replies: refused or
// read, never more; whatever reads is written in every form and reads back
// equal.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "conference/cmcp/CvlCmcpDocuments.h"

// The replay inside the test program names the entry point apart from the
// other targets built into it.
#ifndef NORV_CMCP_FUZZ_ENTRY
#define NORV_CMCP_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

template <typename T, typename Write, typename Read, typename Equal, typename Delete>
void RoundTrip(const T* d, Write write, Read read, Equal equal, Delete remove) {
  for (bool withNamespace : {false, true})
    for (bool compact : {false, true}) {
      CvlString out;
      CvlStringConstruct(&out, nullptr);
      Check(write(d, withNamespace, compact, &out));
      T* again = read(CvlStringCStr(&out), CvlStringLength(&out), CvlAllocatorDefault());
      Check(again != nullptr && equal(again, d));
      remove(again);
      CvlStringDestruct(&out);
    }
}

}  // namespace

extern "C" int NORV_CMCP_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  CvlCmcpCommands* c = CvlCmcpCommandsParse(text, size, CvlAllocatorDefault());
  if (c)
    RoundTrip(c, CvlCmcpCommandsSerializeDocument, CvlCmcpCommandsParse, CvlCmcpCommandsEqual,
              CvlCmcpCommandsDelete);
  CvlCmcpCommandsDelete(c);
  CvlCmcpReplies* r = CvlCmcpRepliesParse(text, size, CvlAllocatorDefault());
  if (r)
    RoundTrip(r, CvlCmcpRepliesSerializeDocument, CvlCmcpRepliesParse, CvlCmcpRepliesEqual,
              CvlCmcpRepliesDelete);
  CvlCmcpRepliesDelete(r);
  Check(!(c && r));
  return 0;
}
