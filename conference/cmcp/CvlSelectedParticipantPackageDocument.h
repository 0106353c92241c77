#pragma once
// The selected-participant package document beyond its generated records:
// the schema version, the version check and the document roots.

#include "conference/CvlSelectedParticipantPackage.h"

int32_t CvlSelPartPkgGetSchemaVersion();
// True when the version attribute is present and is the schema version.
bool CvlSelPartPkgSelectedParticipantPackageIsVersionSupported(
    const CvlSelPartPkgSelectedParticipantPackage* x);
// The reader's root list: "content", once.
const CvlSchemaParticle* const* CvlSelPartPkgGetDocumentRoots();
// Lists under the names the focus and the membership use: NULL while
// absent; the setter replaces the list, marks it present and answers it, or
// NULL (nothing changed) when the copy fails.
CvlVector_CvlSelPartPkgSelectedParticipant* CvlSelPartPkgSelectedParticipantPackageGetSelectedParticipants(
    const CvlSelPartPkgSelectedParticipantPackage* x);
CvlVector_CvlSelPartPkgSelectedParticipant* CvlSelPartPkgSelectedParticipantPackageSetSelectedParticipants(
    CvlSelPartPkgSelectedParticipantPackage* x, const CvlVector_CvlSelPartPkgSelectedParticipant* value);
