#pragma once
// The presence document beyond its generated records: the list accessors
// under the names the presence publication uses, and the document roots.

#include "conference/CvlPresencePackage.h"

// NULL while the list is absent; the setters replace the list, mark it
// present and answer it, or NULL (nothing changed) when the copy fails.
CvlVector_CvlPresencePackageTuple* CvlPresencePackagePresenceGetTuples(const CvlPresencePackagePresence* x);
CvlVector_CvlPresencePackageTuple* CvlPresencePackagePresenceSetTuples(CvlPresencePackagePresence* x,
                                                                       const CvlVector_CvlPresencePackageTuple* value);
CvlVector_CvlPresencePackageNote* CvlPresencePackagePresenceGetNotes(const CvlPresencePackagePresence* x);
CvlVector_CvlPresencePackageNote* CvlPresencePackagePresenceSetNotes(CvlPresencePackagePresence* x,
                                                                     const CvlVector_CvlPresencePackageNote* value);
CvlVector_CvlPresencePackageNote* CvlPresencePackageTupleGetNotes(const CvlPresencePackageTuple* x);
CvlVector_CvlPresencePackageNote* CvlPresencePackageTupleSetNotes(CvlPresencePackageTuple* x,
                                                                  const CvlVector_CvlPresencePackageNote* value);

// The reader's root list: "content", once.
const CvlSchemaParticle* const* CvlPresencePackageGetDocumentRoots();
