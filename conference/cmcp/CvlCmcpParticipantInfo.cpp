/*
 * Builds, copies, compares and destroys one roster participant, a record that owns its URI,
 * display text and media sources, and defines the vector that rosters are made of. Construct makes
 * an empty record, Assign fills it, and ConstructCopy is the two in turn, with the record
 * destroyed again if the filling fails.
 */
#include "conference/cmcp/CvlCmcpParticipantInfo.h"

CvlCmcpParticipantInfo* CvlCmcpParticipantInfoConstruct(CvlCmcpParticipantInfo* p, CvlAllocator* allocator) {
  CvlUriConstruct(&p->participantUri, allocator);
  CvlStringConstruct(&p->displayText, allocator);
  CvlVector_CvlMediaSourceConstruct(&p->sources, allocator);
  return p;
}

CvlCmcpParticipantInfo* CvlCmcpParticipantInfoConstructCopy(CvlCmcpParticipantInfo* p,
                                                            const CvlCmcpParticipantInfo* source) {
  CvlCmcpParticipantInfoConstruct(p, source->displayText.allocator);
  if (CvlCmcpParticipantInfoAssign(p, source)) return p;
  CvlCmcpParticipantInfoDestruct(p);
  return nullptr;
}

CvlCmcpParticipantInfo* CvlCmcpParticipantInfoAssign(CvlCmcpParticipantInfo* p, const CvlCmcpParticipantInfo* source) {
  if (p == source) return p;
  // The && chain stops at the first failure, so p may hold the new URI with its old text and
  // sources when NULL comes back.
  if (!CvlUriAssign(&p->participantUri, &source->participantUri) ||
      !CvlStringAssign(&p->displayText, &source->displayText) ||
      !CvlVector_CvlMediaSourceAssign(&p->sources, &source->sources))
    return nullptr;
  return p;
}

void CvlCmcpParticipantInfoDestruct(CvlCmcpParticipantInfo* p) {
  CvlVector_CvlMediaSourceDestruct(&p->sources);
  CvlStringDestruct(&p->displayText);
  CvlUriDestruct(&p->participantUri);
}

bool CvlCmcpParticipantInfoEqual(const CvlCmcpParticipantInfo* a, const CvlCmcpParticipantInfo* b) {
  return CvlUriEqual(&a->participantUri, &b->participantUri) && CvlStringEqual(&a->displayText, &b->displayText) &&
         CvlVector_CvlMediaSourceEqual(&a->sources, &b->sources);
}

CVL_VECTOR_DEFINE(CvlCmcpParticipantInfo, "CvlCmcpParticipantInfo")
