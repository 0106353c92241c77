/*
 * Builds, copies, assigns and compares plain records that join an id and an on flag to a set of
 * show parameters, and generates the vector type that holds them. The record functions neither
 * allocate nor fail: the constructors fill memory supplied by the caller and hand the same pointer
 * back. Copy construction goes through the main constructor, while assignment copies field by
 * field.
 */
#include "conference/cmcp/CvlCmcpGenerationInfo.h"

#include <cstring>

namespace {
// Once the bits agree, a field counts only if its bit is set, so leftovers in absent fields cannot
// make two sets differ. Two sets with only CVL_SHOW_PIXEL_RATE, both at 500, match even if their
// bandwidth fields hold 1 and 2.
bool SameParams(const CvlShowParameters& a, const CvlShowParameters& b) {
  if (a.presenceBits != b.presenceBits) return false;
  const uint32_t bits = a.presenceBits;
  return (!(bits & CVL_SHOW_PREFERENCE) || a.preference == b.preference) &&
         (!(bits & CVL_SHOW_WINDOW_SIZE) || (a.windowWidth == b.windowWidth && a.windowHeight == b.windowHeight)) &&
         (!(bits & CVL_SHOW_FRAMES_PER_SEC) || a.framesPerSec == b.framesPerSec) &&
         (!(bits & CVL_SHOW_PIXEL_RATE) || a.pixelRate == b.pixelRate) &&
         (!(bits & CVL_SHOW_BANDWIDTH) || a.bandwidth == b.bandwidth) &&
         (!(bits & CVL_SHOW_MIN_WINDOW_SIZE) ||
          (a.minWindowWidth == b.minWindowWidth && a.minWindowHeight == b.minWindowHeight)) &&
         (!(bits & CVL_SHOW_MIN_FRAMES_PER_SEC) || a.minFramesPerSec == b.minFramesPerSec) &&
         (!(bits & CVL_SHOW_MIN_PIXEL_RATE) || a.minPixelRate == b.minPixelRate) &&
         (!(bits & CVL_SHOW_MIN_BANDWIDTH) || a.minBandwidth == b.minBandwidth) &&
         (!(bits & CVL_SHOW_TEMPORAL_SPATIAL_TRADEOFF) || a.temporalSpatialTradeoff == b.temporalSpatialTradeoff);
}
}  // namespace

CvlCmcpGenerationInfo* CvlCmcpGenerationInfoConstruct(CvlCmcpGenerationInfo* g, uint32_t id, bool on,
                                                      const CvlShowParameters* params, CvlAllocator* allocator) {
  g->id = id;
  g->on = on ? 1 : 0;
  // Null params zero the struct, so presenceBits is 0 and SameParams looks at no field.
  if (params)
    g->params = *params;
  else
    std::memset(&g->params, 0, sizeof g->params);
  g->allocator = allocator;
  return g;
}

CvlCmcpGenerationInfo* CvlCmcpGenerationInfoConstructCopy(CvlCmcpGenerationInfo* g,
                                                          const CvlCmcpGenerationInfo* source) {
  return CvlCmcpGenerationInfoConstruct(g, source->id, source->on != 0, &source->params, source->allocator);
}

CvlCmcpGenerationInfo* CvlCmcpGenerationInfoAssign(CvlCmcpGenerationInfo* g, const CvlCmcpGenerationInfo* source) {
  g->id = source->id;
  g->on = source->on;
  g->params = source->params;
  // The allocator is not taken over: g keeps the one it was constructed with.
  return g;
}

void CvlCmcpGenerationInfoDestruct(CvlCmcpGenerationInfo*) {}

bool CvlCmcpGenerationInfoEqual(const CvlCmcpGenerationInfo* a, const CvlCmcpGenerationInfo* b) {
  return a->id == b->id && a->on == b->on && SameParams(a->params, b->params);
}

CVL_VECTOR_DEFINE(CvlCmcpGenerationInfo, "CvlCmcpGenerationInfo")
