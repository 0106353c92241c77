#pragma once
// One participant of a roster as the membership reports it: parsed URI,
// display text and media sources. A record of the kit's list family.

#include "conference/media/CvlMediaSource.h"
#include "platform/kit/CvlString.h"
#include "platform/kit/CvlUri.h"
#include "platform/kit/CvlVector.h"

// One participant of a roster.
struct CvlCmcpParticipantInfo {
  CvlUri participantUri;
  CvlString displayText;
  CvlVector_CvlMediaSource sources;
};
CvlCmcpParticipantInfo* CvlCmcpParticipantInfoConstruct(CvlCmcpParticipantInfo* p, CvlAllocator* allocator);
CvlCmcpParticipantInfo* CvlCmcpParticipantInfoConstructCopy(CvlCmcpParticipantInfo* p,
                                                            const CvlCmcpParticipantInfo* source);
CvlCmcpParticipantInfo* CvlCmcpParticipantInfoAssign(CvlCmcpParticipantInfo* p, const CvlCmcpParticipantInfo* source);
void CvlCmcpParticipantInfoDestruct(CvlCmcpParticipantInfo* p);
bool CvlCmcpParticipantInfoEqual(const CvlCmcpParticipantInfo* a, const CvlCmcpParticipantInfo* b);
CVL_VECTOR_DECLARE(CvlCmcpParticipantInfo);

