#pragma once
// Helpers of the SCIP message tests: the text a record writes, and the
// commands and replies documents built the way the session dialogs build
// them.

#include <string>

#include "conference/CvlScip.h"

namespace scipdoc {

// What write appends to an empty text; "<failed>" when it reports failure.
template <typename Write>
std::string Written(Write write) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  const bool ok = write(&out);
  std::string text = ok ? std::string(CvlStringCStr(&out), CvlStringLength(&out)) : "<failed>";
  CvlStringDestruct(&out);
  return text;
}

inline std::string Document(const CvlScipCommands* d, bool withNamespace, bool compact) {
  return Written([&](CvlString* out) { return CvlScipCommandsSerializeDocument(d, withNamespace, compact, out); });
}
inline std::string Document(const CvlScipReplies* d, bool withNamespace, bool compact) {
  return Written([&](CvlString* out) { return CvlScipRepliesSerializeDocument(d, withNamespace, compact, out); });
}

// One command under dialog (local, remote 0 = not known) carrying body,
// from "scip:alice@a.invalid"; NULL when memory runs out.
inline CvlScipCommands* NewCommands(const CvlScipCommandBody* body, uint32_t local, uint32_t remote,
                                    CvlAllocator* allocator) {
  if (!allocator) allocator = CvlAllocatorDefault();
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, local, allocator);  // numbers only: nothing to allocate
  if (remote) CvlProtocolDialogIdSetRemote(&id, remote);
  CvlScipCommand command;
  const bool made = CvlScipCommandConstruct(&command, &id, body, allocator) != nullptr;
  auto* d = static_cast<CvlScipCommands*>(CvlAlloc(allocator, sizeof(CvlScipCommands)));
  const bool ok = made && d &&
                  CvlScipCommandsConstructCStr(d, "scip:alice@a.invalid", &command, 1,
                                               CvlScipCommandsGetCurrentVersion(), allocator);
  if (made) CvlScipCommandDestruct(&command);
  CvlProtocolDialogIdDestruct(&id);
  if (!ok && d) CvlFree(allocator, d, sizeof *d);
  return ok ? d : nullptr;
}

}  // namespace scipdoc
