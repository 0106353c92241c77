#pragma once
// Everything one side of a signalling session announces about itself: its
// sources, its connection descriptions, the names of the extensions it
// supports, its maximum receive bandwidth, whether it is a conference
// focus, and whether the record has been filled. Each list is read only
// while its has-flag is set. Storing operations answer NULL when memory
// runs out. One thread at a time; owners lock around shared records.

#include <cstdint>

#include "conference/media/CvlConnection.h"
#include "conference/media/CvlMediaSource.h"
#include "platform/kit/CvlStringVector.h"

struct CvlAllocator;

struct CvlSessionCapabilities {
  CvlVector_CvlMediaSource sources;
  bool hasSources;
  CvlVector_CvlConnection connections;
  bool hasConnections;
  CvlVector_CvlString extensions;
  bool hasExtensions;
  uint32_t bandwidth;  // bits per second
  bool focus;
  bool valid;
};

// Three empty lists, every flag false, bandwidth 0.
CvlSessionCapabilities* CvlSessionCapabilitiesConstruct(CvlSessionCapabilities* c, CvlAllocator* allocator);
// Copies of the lists that are given (their has-flags set), no extensions,
// valid false.
CvlSessionCapabilities* CvlSessionCapabilitiesConstructFromSources(CvlSessionCapabilities* c,
                                                                   const CvlVector_CvlMediaSource* sources,
                                                                   const CvlVector_CvlConnection* connections,
                                                                   uint32_t bandwidth, bool focus,
                                                                   CvlAllocator* allocator);
// NULL with nothing left allocated on failure.
CvlSessionCapabilities* CvlSessionCapabilitiesConstructCopy(CvlSessionCapabilities* c,
                                                            const CvlSessionCapabilities* source);
// NULL on failure; the destination can still be destroyed once.
CvlSessionCapabilities* CvlSessionCapabilitiesAssign(CvlSessionCapabilities* c, const CvlSessionCapabilities* source);
void CvlSessionCapabilitiesDestruct(CvlSessionCapabilities* c);
// Bandwidth, the has-flags, valid, source ids, connections and extensions;
// focus is not compared.
bool CvlSessionCapabilitiesEqual(const CvlSessionCapabilities* a, const CvlSessionCapabilities* b);
