#include "conference/CvlScipModule.h"

#include "platform/kit/CvlModule.h"

namespace {
// The count lives under the kit's module lock, so threads may initialise
// and uninitialise at the same time.
CvlModule* const kDependencies[] = {CvlModuleOs(), nullptr};
CvlModule g_scipModule = {"Scip", nullptr, nullptr, kDependencies, 0};
}  // namespace

bool CvlScipInitialize() { return CvlModuleInit(&g_scipModule); }
void CvlScipUninitialize() { CvlModuleUninit(&g_scipModule); }
int CvlScipInitializeCount() { return CvlModuleCount(&g_scipModule); }
