#pragma once
// The media capabilities a SCIP session keeps, behind pointers: the media
// model's record and the kit's transports share a type name, so no source
// sees both. Until the media model's translations exist, capabilities
// travel in SCEL as their receive bandwidth; a record without one does not
// translate.

#include <cstdint>

struct CvlAllocator;
struct CvlScelCapabilities;
struct CvlSessionCapabilities;

// NULL when out of memory.
CvlSessionCapabilities* CvlScipCapabilitiesCreate(uint32_t bandwidth, bool focus, CvlAllocator* allocator);
void CvlScipCapabilitiesDelete(CvlSessionCapabilities* caps);
bool CvlScipCapabilitiesCopy(CvlSessionCapabilities* to, const CvlSessionCapabilities* from);
bool CvlScipCapabilitiesFocus(const CvlSessionCapabilities* caps);
uint32_t CvlScipCapabilitiesBandwidth(const CvlSessionCapabilities* caps);
// Constructs out; false (nothing to destroy) on failure.
bool CvlScipCapabilitiesToScel(const CvlSessionCapabilities* caps, CvlScelCapabilities* out, CvlAllocator* allocator);
// Changes out only when scel translates.
bool CvlScipCapabilitiesFromScel(const CvlScelCapabilities* scel, bool focus, CvlSessionCapabilities* out);
