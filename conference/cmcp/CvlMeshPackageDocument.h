#pragma once
// The mesh package document beyond its generated records: the schema
// version, the version check, the document roots and how a receiver reads a
// status or event the vocabulary lacks.

#include "conference/CvlMeshPackage.h"

int32_t CvlMeshPkgGetSchemaVersion();
// True when the version attribute is present and is the schema version; the
// focus writes no version, so never for its own documents.
bool CvlMeshPkgMeshPackageIsVersionSupported(const CvlMeshPkgMeshPackage* x);
// The reader's root list: "content", once.
const CvlSchemaParticle* const* CvlMeshPkgGetDocumentRoots();

// An unknown text reads as a code outside the list; a receiver takes any
// status but "full" as partial, any mesh event but "add" and "update" as a
// removal and any focus event but "join" as leaving.
CvlMeshPkgMeshPackageStatus CvlMeshPkgMeshPackageStatusAsReceived(CvlMeshPkgMeshPackageStatus code);
CvlMeshPkgMeshEvent CvlMeshPkgMeshEventAsReceived(CvlMeshPkgMeshEvent code);
CvlMeshPkgFocusEvent CvlMeshPkgFocusEventAsReceived(CvlMeshPkgFocusEvent code);
