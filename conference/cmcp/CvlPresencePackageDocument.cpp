/*
 * Gives the generated presence record's list accessors plural names and passes on its root list.
 * Nothing is stored or checked here: the pointer answered is the one the generated accessor
 * answers, NULL included. Notes exist on the presence and on each tuple as separate lists, so
 * setting one leaves the other as it was.
 */
#include "conference/cmcp/CvlPresencePackageDocument.h"

CvlVector_CvlPresencePackageTuple* CvlPresencePackagePresenceGetTuples(const CvlPresencePackagePresence* x) {
  return CvlPresencePackagePresenceGetTuple(x);
}

CvlVector_CvlPresencePackageTuple* CvlPresencePackagePresenceSetTuples(CvlPresencePackagePresence* x,
                                                                       const CvlVector_CvlPresencePackageTuple* value) {
  // The answer must be tested, since it is the only sign here that the list was not stored.
  return CvlPresencePackagePresenceSetTuple(x, value);
}

CvlVector_CvlPresencePackageNote* CvlPresencePackagePresenceGetNotes(const CvlPresencePackagePresence* x) {
  return CvlPresencePackagePresenceGetNote(x);
}

CvlVector_CvlPresencePackageNote* CvlPresencePackagePresenceSetNotes(CvlPresencePackagePresence* x,
                                                                     const CvlVector_CvlPresencePackageNote* value) {
  return CvlPresencePackagePresenceSetNote(x, value);
}

CvlVector_CvlPresencePackageNote* CvlPresencePackageTupleGetNotes(const CvlPresencePackageTuple* x) {
  return CvlPresencePackageTupleGetNote(x);
}

CvlVector_CvlPresencePackageNote* CvlPresencePackageTupleSetNotes(CvlPresencePackageTuple* x,
                                                                  const CvlVector_CvlPresencePackageNote* value) {
  return CvlPresencePackageTupleSetNote(x, value);
}

const CvlSchemaParticle* const* CvlPresencePackageGetDocumentRoots() {
  return CvlPresencePackagePresenceGetDocumentRoot();
}
