/*
 * Starts and stops modules by reference count, walking their dependency tables recursively under
 * one lock. A module's first start takes one count on each dependency, and its last stop gives
 * those counts back.
 */
#include "platform/kit/CvlModule.h"

#include <mutex>

#include "platform/kit/CvlLog.h"

namespace {

std::recursive_mutex& Lock() {
  static std::recursive_mutex lock;
  return lock;
}

void ReleaseDependencies(CvlModule* module, int done) {
  while (done-- > 0) CvlModuleUninit(module->dependencies[done]);
}

bool OsInitialize() { return CvlLogKitCategory() != nullptr; }

CvlModule g_os = {"Os", OsInitialize, nullptr, nullptr, 0};

}  // namespace

bool CvlModuleInit(CvlModule* module) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (module->count > 0) {
    ++module->count;
    return true;
  }
  int done = 0;
  for (; module->dependencies && module->dependencies[done]; ++done) {
    if (!CvlModuleInit(module->dependencies[done])) {
      // The dependency that failed holds no count from this call, so only those before it are
      // released: a failure at index 2 releases 1, then 0.
      ReleaseDependencies(module, done);
      return false;
    }
  }
  if (module->initialize && !module->initialize()) {
    ReleaseDependencies(module, done);
    return false;
  }
  module->count = 1;
  return true;
}

void CvlModuleUninit(CvlModule* module) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  // Only the step from 1 to 0 continues; a call at 0 changes nothing.
  if (module->count == 0 || --module->count > 0) return;
  if (module->uninitialize) module->uninitialize();
  int n = 0;
  while (module->dependencies && module->dependencies[n]) ++n;
  ReleaseDependencies(module, n);
}

int CvlModuleCount(const CvlModule* module) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return module->count;
}

CvlModule* CvlModuleOs() { return &g_os; }
