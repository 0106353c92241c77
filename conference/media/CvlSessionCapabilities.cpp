/*
 * Builds, copies, assigns, compares and destroys a record that owns three lists beside its plain
 * flags and numbers. Construction takes the lists in a fixed order: sources, connections,
 * extensions. When one fails, those before it are destroyed, so a caller given NULL must not call
 * the destructor. Flags and numbers are written once the lists have succeeded.
 */
#include "conference/media/CvlSessionCapabilities.h"

namespace {
void CopyScalars(CvlSessionCapabilities* c, const CvlSessionCapabilities* source) {
  c->hasConnections = source->hasConnections;
  c->hasSources = source->hasSources;
  c->bandwidth = source->bandwidth;
  c->hasExtensions = source->hasExtensions;
  c->focus = source->focus;
  c->valid = source->valid;
}
}  // namespace

CvlSessionCapabilities* CvlSessionCapabilitiesConstruct(CvlSessionCapabilities* c, CvlAllocator* allocator) {
  return CvlSessionCapabilitiesConstructFromSources(c, nullptr, nullptr, 0, false, allocator);
}

CvlSessionCapabilities* CvlSessionCapabilitiesConstructFromSources(CvlSessionCapabilities* c,
                                                                   const CvlVector_CvlMediaSource* sources,
                                                                   const CvlVector_CvlConnection* connections,
                                                                   uint32_t bandwidth, bool focus,
                                                                   CvlAllocator* allocator) {
  // A NULL pointer differs from an empty list: given a list of 0 sources, hasSources becomes true,
  // while NULL gives an empty list with hasSources false.
  if (sources) {
    if (!CvlVector_CvlMediaSourceConstructCopy(&c->sources, sources)) return nullptr;
  } else {
    CvlVector_CvlMediaSourceConstruct(&c->sources, allocator);
  }
  if (connections) {
    if (!CvlVector_CvlConnectionConstructCopy(&c->connections, connections)) {
      // The sources are already built here, and the caller cannot destroy a record it was refused.
      CvlVector_CvlMediaSourceDestruct(&c->sources);
      return nullptr;
    }
  } else {
    CvlVector_CvlConnectionConstruct(&c->connections, allocator);
  }
  CvlVector_CvlStringConstruct(&c->extensions, allocator);
  c->hasSources = sources != nullptr;
  c->hasConnections = connections != nullptr;
  c->hasExtensions = false;
  c->bandwidth = bandwidth;
  c->focus = focus;
  c->valid = false;
  return c;
}

CvlSessionCapabilities* CvlSessionCapabilitiesConstructCopy(CvlSessionCapabilities* c,
                                                            const CvlSessionCapabilities* source) {
  if (!CvlVector_CvlMediaSourceConstructCopy(&c->sources, &source->sources)) return nullptr;
  if (!CvlVector_CvlConnectionConstructCopy(&c->connections, &source->connections)) {
    CvlVector_CvlMediaSourceDestruct(&c->sources);
    return nullptr;
  }
  if (!CvlVector_CvlStringConstructCopy(&c->extensions, &source->extensions)) {
    CvlVector_CvlConnectionDestruct(&c->connections);
    CvlVector_CvlMediaSourceDestruct(&c->sources);
    return nullptr;
  }
  CopyScalars(c, source);
  return c;
}

CvlSessionCapabilities* CvlSessionCapabilitiesAssign(CvlSessionCapabilities* c, const CvlSessionCapabilities* source) {
  // Keeps the list assignments below from getting the same list as source and destination.
  if (c == source) return c;
  // The lists are replaced in turn without rollback. If the connections fail, the sources are
  // already new while flags and bandwidth are still old, so after NULL the contents are not to be
  // read.
  if (!CvlVector_CvlMediaSourceAssign(&c->sources, &source->sources) ||
      !CvlVector_CvlConnectionAssign(&c->connections, &source->connections) ||
      !CvlVector_CvlStringAssign(&c->extensions, &source->extensions)) {
    return nullptr;
  }
  CopyScalars(c, source);
  return c;
}

void CvlSessionCapabilitiesDestruct(CvlSessionCapabilities* c) {
  // Has-flags are not consulted, because construction builds all three lists even when a flag is
  // false.
  CvlVector_CvlMediaSourceDestruct(&c->sources);
  CvlVector_CvlConnectionDestruct(&c->connections);
  CvlVector_CvlStringDestruct(&c->extensions);
}

bool CvlSessionCapabilitiesEqual(const CvlSessionCapabilities* a, const CvlSessionCapabilities* b) {
  // Plain fields come first, so a difference there spares the list walks. The lists are compared
  // even when their flags are false, so entries left under a cleared flag still count.
  return a->bandwidth == b->bandwidth && a->hasExtensions == b->hasExtensions && a->hasSources == b->hasSources &&
         a->hasConnections == b->hasConnections && a->valid == b->valid &&
         CvlVector_CvlMediaSourceEqual(&a->sources, &b->sources) &&
         CvlVector_CvlConnectionEqual(&a->connections, &b->connections) &&
         CvlVector_CvlStringEqual(&a->extensions, &b->extensions);
}
