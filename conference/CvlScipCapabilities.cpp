#include "conference/CvlScipCapabilities.h"

#include "conference/CvlScel.h"
#include "conference/media/CvlSessionCapabilities.h"
#include "platform/kit/CvlAllocator.h"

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
  if (!CvlScelCapabilitiesConstruct(out, allocator)) return false;
  if (!CvlScelCapabilitiesSetBandwidth(out, caps->bandwidth)) {
    CvlScelCapabilitiesDestruct(out);
    return false;
  }
  return true;
}

bool CvlScipCapabilitiesFromScel(const CvlScelCapabilities* scel, bool focus, CvlSessionCapabilities* out) {
  const uint32_t* bandwidth = scel ? CvlScelCapabilitiesGetBandwidth(scel) : nullptr;
  if (!bandwidth) return false;
  out->bandwidth = *bandwidth;
  out->focus = focus;
  out->valid = true;
  return true;
}
