/*
 * Accepts only selected-participant documents of schema version 2 and forwards the plural list
 * accessors to the generated singular ones, keeping no state of its own.
 */
#include "conference/cmcp/CvlSelectedParticipantPackageDocument.h"

namespace {
constexpr int32_t kSchemaVersion = 2;
}  // namespace

int32_t CvlSelPartPkgGetSchemaVersion() { return kSchemaVersion; }

bool CvlSelPartPkgSelectedParticipantPackageIsVersionSupported(
    const CvlSelPartPkgSelectedParticipantPackage* x) {
  const int32_t* version = CvlSelPartPkgSelectedParticipantPackageGetVersion(x);
  // The presence test comes first because the getter answers NULL when the attribute is absent. A
  // version of 3 is refused just as 1 is.
  return version && *version == kSchemaVersion;
}

const CvlSchemaParticle* const* CvlSelPartPkgGetDocumentRoots() {
  return CvlSelPartPkgSelectedParticipantPackageGetDocumentRoot();
}

CvlVector_CvlSelPartPkgSelectedParticipant* CvlSelPartPkgSelectedParticipantPackageGetSelectedParticipants(
    const CvlSelPartPkgSelectedParticipantPackage* x) {
  return CvlSelPartPkgSelectedParticipantPackageGetSelectedParticipant(x);
}

CvlVector_CvlSelPartPkgSelectedParticipant* CvlSelPartPkgSelectedParticipantPackageSetSelectedParticipants(
    CvlSelPartPkgSelectedParticipantPackage* x, const CvlVector_CvlSelPartPkgSelectedParticipant* value) {
  return CvlSelPartPkgSelectedParticipantPackageSetSelectedParticipant(x, value);
}
