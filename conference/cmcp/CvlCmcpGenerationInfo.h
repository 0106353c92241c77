#pragma once
// One generation of a dynamic view as a participant asked for it: its id,
// whether it is to be shown and how. A record of the kit's list family.

#include <cstdint>

#include "conference/media/CvlShowParameters.h"
#include "platform/kit/CvlVector.h"

struct CvlCmcpGenerationInfo {
  uint32_t id;
  uint8_t on;  // the generation's state was present and "on"
  CvlShowParameters params;
  CvlAllocator* allocator;
};
CvlCmcpGenerationInfo* CvlCmcpGenerationInfoConstruct(CvlCmcpGenerationInfo* g, uint32_t id, bool on,
                                                      const CvlShowParameters* params, CvlAllocator* allocator);
CvlCmcpGenerationInfo* CvlCmcpGenerationInfoConstructCopy(CvlCmcpGenerationInfo* g,
                                                          const CvlCmcpGenerationInfo* source);
CvlCmcpGenerationInfo* CvlCmcpGenerationInfoAssign(CvlCmcpGenerationInfo* g, const CvlCmcpGenerationInfo* source);
void CvlCmcpGenerationInfoDestruct(CvlCmcpGenerationInfo* g);
// Parameters compare by their present fields only.
bool CvlCmcpGenerationInfoEqual(const CvlCmcpGenerationInfo* a, const CvlCmcpGenerationInfo* b);
CVL_VECTOR_DECLARE(CvlCmcpGenerationInfo);
