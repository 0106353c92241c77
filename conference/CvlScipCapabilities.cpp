/*
 * Creates, copies, translates and frees the media capabilities record for callers that hold it by
 * pointer. A record starts with its bandwidth and focus set, may be overwritten by a copy or by
 * received SCEL, and goes back to the allocator it was built with. Reading SCEL fills a temporary
 * record first, so a failed translation leaves the target as it was.
 */
#include "conference/CvlScipCapabilities.h"

#include <utility>

#include "conference/CvlScel.h"
#include "conference/media/CvlScelTranslation.h"
#include "conference/media/CvlSessionCapabilities.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlTransportManager.h"

CvlSessionCapabilities* CvlScipCapabilitiesCreate(uint32_t bandwidth, bool focus, CvlAllocator* allocator) {
  allocator = allocator ? allocator : CvlAllocatorDefault();
  auto* caps = static_cast<CvlSessionCapabilities*>(CvlAlloc(allocator, sizeof(CvlSessionCapabilities)));
  if (!caps) return nullptr;
  if (!CvlSessionCapabilitiesConstruct(caps, allocator)) {
    CvlFree(allocator, caps, sizeof *caps);
    return nullptr;
  }
  caps->bandwidth = bandwidth;
  caps->focus = focus;
  return caps;
}

void CvlScipCapabilitiesDelete(CvlSessionCapabilities* caps) {
  if (!caps) return;
  // Taken out before the destructor ends the sources that hold it, since the block itself is still
  // to be freed.
  CvlAllocator* allocator = caps->sources.allocator;
  CvlSessionCapabilitiesDestruct(caps);
  CvlFree(allocator, caps, sizeof *caps);
}

bool CvlScipCapabilitiesCopy(CvlSessionCapabilities* to, const CvlSessionCapabilities* from) {
  return CvlSessionCapabilitiesAssign(to, from) != nullptr;
}

bool CvlScipCapabilitiesFocus(const CvlSessionCapabilities* caps) { return caps->focus; }
uint32_t CvlScipCapabilitiesBandwidth(const CvlSessionCapabilities* caps) { return caps->bandwidth; }

bool CvlScipCapabilitiesToScel(const CvlSessionCapabilities* caps, CvlScelCapabilities* out,
                               CvlAllocator* allocator) {
  return CvlScelCapabilitiesConstructFromGeneric(out, caps, allocator) != nullptr;
}

bool CvlScipCapabilitiesFromScel(const CvlScelCapabilities* scel, bool focus, CvlSessionCapabilities* out) {
  if (!scel) return false;
  CvlSessionCapabilities read;
  // Building with out's own allocator keeps out on the same allocator after the swap, which the
  // delete function later frees the block with.
  if (!CvlSessionCapabilitiesConstructFromScel(&read, scel, CvlTransportManagerGetDefault(), out->sources.allocator))
    return false;
  read.focus = focus;
  // A swap cannot fail halfway as an assignment could. The old
  // capabilities leave with read, keys wiped by their destructors.
  std::swap(*out, read);
  CvlSessionCapabilitiesDestruct(&read);
  return true;
}
