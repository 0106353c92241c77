/*
 * Checks a received mesh document's version against schema version 2 and folds unlisted status and
 * event codes into listed ones, so code acting on the result meets only known values.
 */
#include "conference/cmcp/CvlMeshPackageDocument.h"

namespace {
constexpr int32_t kSchemaVersion = 2;
constexpr CvlMeshPkgMeshPackageStatus kFull = 0, kPartial = 1;
constexpr CvlMeshPkgMeshEvent kRemove = 0, kAdd = 1, kUpdate = 2;
constexpr CvlMeshPkgFocusEvent kLeave = 0, kJoin = 1;
}  // namespace

int32_t CvlMeshPkgGetSchemaVersion() { return kSchemaVersion; }

bool CvlMeshPkgMeshPackageIsVersionSupported(const CvlMeshPkgMeshPackage* x) {
  const int32_t* version = CvlMeshPkgMeshPackageGetVersion(x);
  // The pointer tells an absent version from a version of 0. Only 2 passes; 1 and 3 both fail.
  return version && *version == kSchemaVersion;
}

const CvlSchemaParticle* const* CvlMeshPkgGetDocumentRoots() {
  return CvlMeshPkgMeshPackageGetDocumentRoot();
}

CvlMeshPkgMeshPackageStatus CvlMeshPkgMeshPackageStatusAsReceived(CvlMeshPkgMeshPackageStatus code) {
  return code == kFull ? kFull : kPartial;
}

CvlMeshPkgMeshEvent CvlMeshPkgMeshEventAsReceived(CvlMeshPkgMeshEvent code) {
  // A code of 7 becomes kRemove, while 1 and 2 come back unchanged.
  return code == kAdd || code == kUpdate ? code : kRemove;
}

CvlMeshPkgFocusEvent CvlMeshPkgFocusEventAsReceived(CvlMeshPkgFocusEvent code) {
  return code == kJoin ? kJoin : kLeave;
}
