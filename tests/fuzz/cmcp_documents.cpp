// A CMCP document from a peer, read as commands and as replies: refused or
// read, never more; whatever reads is written in every form and reads back
// equal.
#include <cstddef>
#include <cstdint>

#include "conference/cmcp/CvlCmcpDocuments.h"
#include "tests/fuzz/WrittenForms.h"

// The replay inside the test program names the entry point apart from the
// other targets built into it.
#ifndef NORV_CMCP_FUZZ_ENTRY
#define NORV_CMCP_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

extern "C" int NORV_CMCP_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  CvlCmcpCommands* c = CvlCmcpCommandsParse(text, size, CvlAllocatorDefault());
  if (c)
    fuzzsupport::WrittenFormsReadBack(c, CvlCmcpCommandsSerializeDocument, CvlCmcpCommandsParse,
                                      CvlCmcpCommandsEqual, CvlCmcpCommandsDelete);
  CvlCmcpCommandsDelete(c);
  CvlCmcpReplies* r = CvlCmcpRepliesParse(text, size, CvlAllocatorDefault());
  if (r)
    fuzzsupport::WrittenFormsReadBack(r, CvlCmcpRepliesSerializeDocument, CvlCmcpRepliesParse,
                                      CvlCmcpRepliesEqual, CvlCmcpRepliesDelete);
  CvlCmcpRepliesDelete(r);
  fuzzsupport::Check(!(c && r));
  return 0;
}
