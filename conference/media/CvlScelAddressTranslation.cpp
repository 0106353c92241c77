/*
 * Converts one ICE candidate at a time between the kit's transport address and its SCEL form. Both
 * directions first read and check what can be refused, and construct the result only afterwards,
 * so an early return leaves the caller nothing to destruct. The steps that can still fail after
 * construction destruct the result themselves. The two connection mode functions are inverses and
 * serve both directions. A candidate refused on the way in is logged and reported as false, which
 * lets the caller go on with the next one.
 */
#include "conference/media/CvlScelAddressTranslation.h"

#include <strings.h>

#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlTransportManager.h"

namespace {

// Room for a candidate's texts: 255 characters and the NUL.
constexpr size_t kAddressText = 256;

// A candidate the reader leaves out, with why.
bool Skip(const CvlScelAddress* x, const char* why) {
  // Logs the SCEL value text as received, then answers false so that a caller can log and give up
  // in one return statement.
  CvlLogFormat(CvlLogKitCategory(), CVL_LOG_WARNING, "Candidate %s skipped: %s", CvlStringCStr(&x->value), why);
  return false;
}

}  // namespace

// The two numberings differ: active 1 stays 1, passive 2 becomes 0 and simultaneous open 3 becomes
// 2. On false, out is left untouched.
bool CvlScelConnectionModeFromGeneric(uint32_t mode, CvlScelConnectionMode* out) {
  switch (mode) {
    case CVL_MODE_ACTIVE: *out = 1; return true;
    case CVL_MODE_PASSIVE: *out = 0; return true;
    case CVL_MODE_SIMOPEN: *out = 2; return true;
    default: return false;
  }
}

bool CvlScelConnectionModeToGeneric(CvlScelConnectionMode mode, uint32_t* out) {
  switch (mode) {
    case 0: *out = CVL_MODE_PASSIVE; return true;
    case 1: *out = CVL_MODE_ACTIVE; return true;
    case 2: *out = CVL_MODE_SIMOPEN; return true;
    default: return false;
  }
}

bool CvlScelAddressConstructFromTransportAddress(CvlScelAddress* x, const CvlTransportAddress* a,
                                                 CvlAllocator* allocator) {
  char text[kAddressText] = "";
  if (CvlTransportAddressHasIp(a) && !CvlTransportAddressToText(a, text, sizeof text)) return false;
  char related[kAddressText] = "";
  const bool hasRelated = a->related.ss_family != AF_UNSPEC;
  if (hasRelated && !CvlSocketAddressToText(reinterpret_cast<const sockaddr*>(&a->related), related, sizeof related))
    return false;
  CvlScelConnectionMode mode = 0;
  // Zero counts as no mode and is not written to x, so the initial 0 in mode, which would mean
  // passive, does not get out.
  if (a->connectionMode && !CvlScelConnectionModeFromGeneric(a->connectionMode, &mode)) return false;
  if (!CvlScelAddressConstructCStr(x, text, allocator)) return false;
  // From here x exists, so failures gather in ok instead of returning, and the single destruct at
  // the end covers them.
  bool ok = !a->transport || CvlScelAddressSetTransportCStr(x, a->transport->ops->name);
  ok = ok && (!a->hasFoundation || CvlScelAddressSetFoundation(x, &a->foundation));
  if (a->hasPriority) CvlScelAddressSetPriority(x, a->priority);
  const char* type = CvlCandidateTypeName(a->candidateType);
  ok = ok && (!*type || CvlScelAddressSetTypeCStr(x, type));
  ok = ok && (!hasRelated || CvlScelAddressSetRelatedCStr(x, related));
  if (a->connectionMode) CvlScelAddressSetConnectionMode(x, mode);
  if (a->isDefault) CvlScelAddressSetDefaultAddr(x, true);
  if (!ok) CvlScelAddressDestruct(x);
  return ok;
}

bool CvlScelTranslateToTransportAddress(CvlTransportAddress* a, const CvlScelAddress* x,
                                        CvlTransportManager* manager, CvlAllocator* allocator) {
  const char* name = CvlScelAddressGetTransportCStr(x);
  if (!name) return Skip(x, "no transport");
  CvlTransport* transport = CvlTransportManagerFind(manager, name);  // logs an unknown name
  if (!transport) return false;
  sockaddr_storage address;
  if (!CvlSocketAddressFromText(CvlStringCStr(&x->value), &address)) return Skip(x, "not a numeric address");
  uint32_t candidateType = CVL_CANDIDATE_NONE;
  if (const char* type = CvlScelAddressGetTypeCStr(x)) {
    // The search relies on the candidate types from host to relay being consecutive and on the
    // none value being zero, as zero means not found yet.
    for (uint32_t t = CVL_CANDIDATE_HOST; t <= CVL_CANDIDATE_RELAY && !candidateType; ++t)
      if (strcasecmp(type, CvlCandidateTypeName(t)) == 0) candidateType = t;
    if (!candidateType) return Skip(x, "unknown candidate type");
  }
  sockaddr_storage related;
  const char* relatedText = CvlScelAddressGetRelatedCStr(x);
  if (relatedText && !CvlSocketAddressFromText(relatedText, &related)) return Skip(x, "related address unreadable");
  uint32_t mode = CVL_MODE_NONE;
  const CvlScelConnectionMode* scelMode = CvlScelAddressGetConnectionMode(x);
  if (scelMode && !CvlScelConnectionModeToGeneric(*scelMode, &mode)) return Skip(x, "connection mode unknown");
  // The last refusal that needs no cleanup. Afterwards only storing the foundation can fail, and
  // that branch destructs a.
  if (!CvlTransportAddressConstructFromSockaddr(a, transport, reinterpret_cast<const sockaddr*>(&address), allocator))
    return Skip(x, "out of memory");
  if (const CvlString* foundation = CvlScelAddressGetFoundation(x)) {
    if (!CvlStringAssign(&a->foundation, foundation)) {
      CvlTransportAddressDestruct(a);
      return Skip(x, "out of memory");
    }
    a->hasFoundation = true;
  }
  if (const uint32_t* priority = CvlScelAddressGetPriority(x)) {
    a->priority = *priority;
    a->hasPriority = true;
  }
  a->candidateType = candidateType;
  // related was filled only if relatedText is present, so the same condition guards the copy.
  if (relatedText) a->related = related;
  a->connectionMode = mode;
  if (const bool* isDefault = CvlScelAddressGetDefaultAddr(x)) a->isDefault = *isDefault;
  return true;
}

