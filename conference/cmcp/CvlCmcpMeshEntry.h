#pragma once
// One mesh of a cascaded conference's mesh roster and its foci, as the
// membership reports them. Records of the kit's list family.

#include "platform/kit/CvlString.h"
#include "platform/kit/CvlStringVector.h"
#include "platform/kit/CvlVector.h"

// One focus of a mesh.
struct CvlCmcpMeshFocus {
  CvlString id;
  CvlVector_CvlString contactUris;
  CvlString displayText;
};
// NULL contact URIs or display text: empty ones.
CvlCmcpMeshFocus* CvlCmcpMeshFocusConstruct(CvlCmcpMeshFocus* f, const CvlString* id,
                                            const CvlVector_CvlString* contactUris, const CvlString* displayText,
                                            CvlAllocator* allocator);
CvlCmcpMeshFocus* CvlCmcpMeshFocusConstructCopy(CvlCmcpMeshFocus* f, const CvlCmcpMeshFocus* source);
CvlCmcpMeshFocus* CvlCmcpMeshFocusAssign(CvlCmcpMeshFocus* f, const CvlCmcpMeshFocus* source);
void CvlCmcpMeshFocusDestruct(CvlCmcpMeshFocus* f);
bool CvlCmcpMeshFocusEqual(const CvlCmcpMeshFocus* a, const CvlCmcpMeshFocus* b);
CVL_VECTOR_DECLARE(CvlCmcpMeshFocus);

// One mesh of the mesh roster.
struct CvlCmcpMeshEntry {
  CvlString id;
  CvlString gateway;
  bool hasGateway;
  CvlVector_CvlCmcpMeshFocus foci;
  bool hasFoci;
  CvlVector_CvlString removedFocusIds;
  bool hasRemovedFocusIds;
  CvlAllocator* allocator;
};
CvlCmcpMeshEntry* CvlCmcpMeshEntryConstruct(CvlCmcpMeshEntry* m, CvlAllocator* allocator);
CvlCmcpMeshEntry* CvlCmcpMeshEntryConstructCopy(CvlCmcpMeshEntry* m, const CvlCmcpMeshEntry* source);
CvlCmcpMeshEntry* CvlCmcpMeshEntryAssign(CvlCmcpMeshEntry* m, const CvlCmcpMeshEntry* source);
void CvlCmcpMeshEntryDestruct(CvlCmcpMeshEntry* m);
bool CvlCmcpMeshEntryEqual(const CvlCmcpMeshEntry* a, const CvlCmcpMeshEntry* b);
// Each list with its presence flag; NULL empties it and clears the flag.
bool CvlCmcpMeshEntrySetFoci(CvlCmcpMeshEntry* m, const CvlVector_CvlCmcpMeshFocus* foci,
                             const CvlVector_CvlString* removedIds);
CVL_VECTOR_DECLARE(CvlCmcpMeshEntry);

