/*
 * Accepts only participant documents of schema version 4 and turns unlisted status and event codes
 * into ones a receiver can act on.
 */
#include "conference/cmcp/CvlParticipantPackageDocument.h"

namespace {
constexpr int32_t kSchemaVersion = 4;
constexpr CvlPartPkgParticipantPackageStatus kFull = 0, kPartial = 1;
constexpr CvlPartPkgParticipantEvent kLeave = 0, kUpdate = 1, kJoin = 2;
}  // namespace

int32_t CvlPartPkgGetSchemaVersion() { return kSchemaVersion; }

bool CvlPartPkgParticipantPackageIsVersionSupported(const CvlPartPkgParticipantPackage* x) {
  const int32_t* version = CvlPartPkgParticipantPackageGetVersion(x);
  return version && *version == kSchemaVersion;
}

const CvlSchemaParticle* const* CvlPartPkgGetDocumentRoots() {
  return CvlPartPkgParticipantPackageGetDocumentRoot();
}

CvlPartPkgParticipantPackageStatus CvlPartPkgParticipantPackageStatusAsReceived(
    CvlPartPkgParticipantPackageStatus code) {
  return code == kFull ? kFull : kPartial;
}

CvlPartPkgParticipantEvent CvlPartPkgParticipantEventAsReceived(CvlPartPkgParticipantEvent code) {
  // The event codes are numbered differently from the mesh ones: here 1 is the update. An unlisted
  // 9 becomes 1, while 0 and 2 pass through.
  return code == kLeave || code == kJoin ? code : kUpdate;
}
