#pragma once
// The media capabilities a SCIP session keeps, behind pointers: the media
// model's record and the kit's transports share a type name, so no source
// sees both. Capabilities travel in SCEL through the media model's
// translations.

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
// Constructs out with what translates (entries that do not are left out);
// false (nothing to destroy) only when not even empty capabilities can be
// built.
bool CvlScipCapabilitiesToScel(const CvlSessionCapabilities* caps, CvlScelCapabilities* out, CvlAllocator* allocator);
// Reads scel with out's allocator and the transports of the process's
// manager, focus from the command that carried it. Out changes only when
// every part translates (ICE candidates that cannot be taken are skipped):
// false for no capabilities or any part that fails.
bool CvlScipCapabilitiesFromScel(const CvlScelCapabilities* scel, bool focus, CvlSessionCapabilities* out);
