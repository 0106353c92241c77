#pragma once
// The participant package document beyond its generated records: the
// schema version, the version check, the document roots and how a receiver
// reads a status or event the vocabulary lacks.

#include "conference/CvlParticipantPackage.h"

int32_t CvlPartPkgGetSchemaVersion();
// True when the version attribute is present and is the schema version.
// The reader accepts any version; the receiver decides with this.
bool CvlPartPkgParticipantPackageIsVersionSupported(const CvlPartPkgParticipantPackage* x);
// The reader's root list: "content", once.
const CvlSchemaParticle* const* CvlPartPkgGetDocumentRoots();

// An unknown text reads as a code outside the list; a receiver takes any
// status but "full" as partial and any event but "leave" and "join" as an
// update.
CvlPartPkgParticipantPackageStatus CvlPartPkgParticipantPackageStatusAsReceived(
    CvlPartPkgParticipantPackageStatus code);
CvlPartPkgParticipantEvent CvlPartPkgParticipantEventAsReceived(CvlPartPkgParticipantEvent code);
