/*
 * Builds, copies, compares and destroys the mesh records and their focus records, with the vector
 * code for both coming from CVL_VECTOR_DEFINE. A mesh entry owns a vector of foci, so the focus
 * functions come first and the entry functions reach them through that vector. Optional parts
 * carry a has flag beside their value. When an assignment fails, functions return NULL or false,
 * and the constructing ones first destroy what they had built.
 */
#include "conference/cmcp/CvlCmcpMeshEntry.h"

CvlCmcpMeshFocus* CvlCmcpMeshFocusConstruct(CvlCmcpMeshFocus* f, const CvlString* id,
                                            const CvlVector_CvlString* contactUris, const CvlString* displayText,
                                            CvlAllocator* allocator) {
  CvlStringConstruct(&f->id, allocator);
  CvlVector_CvlStringConstruct(&f->contactUris, allocator);
  CvlStringConstruct(&f->displayText, allocator);
  // All three members are constructed before the first assignment, so Destruct can run over them
  // whichever assignment fails.
  if ((id && !CvlStringAssign(&f->id, id)) || (contactUris && !CvlVector_CvlStringAssign(&f->contactUris, contactUris)) ||
      (displayText && !CvlStringAssign(&f->displayText, displayText))) {
    CvlCmcpMeshFocusDestruct(f);
    return nullptr;
  }
  return f;
}

CvlCmcpMeshFocus* CvlCmcpMeshFocusConstructCopy(CvlCmcpMeshFocus* f, const CvlCmcpMeshFocus* source) {
  return CvlCmcpMeshFocusConstruct(f, &source->id, &source->contactUris, &source->displayText, source->id.allocator);
}

CvlCmcpMeshFocus* CvlCmcpMeshFocusAssign(CvlCmcpMeshFocus* f, const CvlCmcpMeshFocus* source) {
  if (f == source) return f;
  // A failure part-way leaves f mixed: if the URIs fail, the id is already the new one and the
  // display text still the old one.
  if (!CvlStringAssign(&f->id, &source->id) || !CvlVector_CvlStringAssign(&f->contactUris, &source->contactUris) ||
      !CvlStringAssign(&f->displayText, &source->displayText))
    return nullptr;
  return f;
}

void CvlCmcpMeshFocusDestruct(CvlCmcpMeshFocus* f) {
  CvlStringDestruct(&f->displayText);
  CvlVector_CvlStringDestruct(&f->contactUris);
  CvlStringDestruct(&f->id);
}

bool CvlCmcpMeshFocusEqual(const CvlCmcpMeshFocus* a, const CvlCmcpMeshFocus* b) {
  return CvlStringEqual(&a->id, &b->id) && CvlVector_CvlStringEqual(&a->contactUris, &b->contactUris) &&
         CvlStringEqual(&a->displayText, &b->displayText);
}

CVL_VECTOR_DEFINE(CvlCmcpMeshFocus, "CvlCmcpMeshFocus")

CvlCmcpMeshEntry* CvlCmcpMeshEntryConstruct(CvlCmcpMeshEntry* m, CvlAllocator* allocator) {
  CvlStringConstruct(&m->id, allocator);
  CvlStringConstruct(&m->gateway, allocator);
  m->hasGateway = false;
  CvlVector_CvlCmcpMeshFocusConstruct(&m->foci, allocator);
  m->hasFoci = false;
  CvlVector_CvlStringConstruct(&m->removedFocusIds, allocator);
  m->hasRemovedFocusIds = false;
  m->allocator = allocator;
  return m;
}

CvlCmcpMeshEntry* CvlCmcpMeshEntryConstructCopy(CvlCmcpMeshEntry* m, const CvlCmcpMeshEntry* source) {
  CvlCmcpMeshEntryConstruct(m, source->allocator);
  if (CvlCmcpMeshEntryAssign(m, source)) return m;
  CvlCmcpMeshEntryDestruct(m);
  return nullptr;
}

CvlCmcpMeshEntry* CvlCmcpMeshEntryAssign(CvlCmcpMeshEntry* m, const CvlCmcpMeshEntry* source) {
  if (m == source) return m;
  if (!CvlStringAssign(&m->id, &source->id) || !CvlStringAssign(&m->gateway, &source->gateway) ||
      !CvlVector_CvlCmcpMeshFocusAssign(&m->foci, &source->foci) ||
      !CvlVector_CvlStringAssign(&m->removedFocusIds, &source->removedFocusIds))
    return nullptr;
  // The flags follow once every content is copied, so a failed assignment leaves the old flags in
  // place.
  m->hasGateway = source->hasGateway;
  m->hasFoci = source->hasFoci;
  m->hasRemovedFocusIds = source->hasRemovedFocusIds;
  return m;
}

void CvlCmcpMeshEntryDestruct(CvlCmcpMeshEntry* m) {
  CvlVector_CvlStringDestruct(&m->removedFocusIds);
  CvlVector_CvlCmcpMeshFocusDestruct(&m->foci);
  CvlStringDestruct(&m->gateway);
  CvlStringDestruct(&m->id);
}

bool CvlCmcpMeshEntryEqual(const CvlCmcpMeshEntry* a, const CvlCmcpMeshEntry* b) {
  // Flags count apart from contents: an entry with hasFoci set and no foci differs from one with
  // hasFoci clear, though both vectors are empty.
  return CvlStringEqual(&a->id, &b->id) && a->hasGateway == b->hasGateway &&
         CvlStringEqual(&a->gateway, &b->gateway) && a->hasFoci == b->hasFoci &&
         CvlVector_CvlCmcpMeshFocusEqual(&a->foci, &b->foci) && a->hasRemovedFocusIds == b->hasRemovedFocusIds &&
         CvlVector_CvlStringEqual(&a->removedFocusIds, &b->removedFocusIds);
}

bool CvlCmcpMeshEntrySetFoci(CvlCmcpMeshEntry* m, const CvlVector_CvlCmcpMeshFocus* foci,
                             const CvlVector_CvlString* removedIds) {
  if (foci) {
    if (!CvlVector_CvlCmcpMeshFocusAssign(&m->foci, foci)) return false;
  } else {
    CvlVector_CvlCmcpMeshFocusClear(&m->foci);
  }
  // A list that is given but empty still sets its flag, which keeps "no foci" apart from "foci not
  // given". If the second list fails, the first has already been replaced.
  m->hasFoci = foci != nullptr;
  if (removedIds) {
    if (!CvlVector_CvlStringAssign(&m->removedFocusIds, removedIds)) return false;
  } else {
    CvlVector_CvlStringClear(&m->removedFocusIds);
  }
  m->hasRemovedFocusIds = removedIds != nullptr;
  return true;
}

CVL_VECTOR_DEFINE(CvlCmcpMeshEntry, "CvlCmcpMeshEntry")
