/*
 * Keeps a process-wide list of cleanups, which ChildExit takes over and runs before it ends the
 * process.
 */
#include "support/ChildExit.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace testsupport {
namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::map<CleanupId, std::function<void()>>& Cleanups() {
  // Never freed, so it can still be used while static objects are being destroyed.
  static auto* cleanups = new std::map<CleanupId, std::function<void()>>;
  return *cleanups;
}

}  // namespace

CleanupId AddCleanup(std::function<void()> cleanup) {
  static CleanupId next = 0;
  std::lock_guard<std::mutex> guard(Lock());
  const CleanupId id = ++next;
  Cleanups().emplace(id, std::move(cleanup));
  return id;
}

void RemoveCleanup(CleanupId id) {
  std::lock_guard<std::mutex> guard(Lock());
  Cleanups().erase(id);
}

void ChildExit(int code) {
  std::map<CleanupId, std::function<void()>> cleanups;
  {
    std::lock_guard<std::mutex> guard(Lock());
    // Taken out first, so a cleanup may itself call RemoveCleanup without blocking on the lock.
    cleanups.swap(Cleanups());
  }
  // Ids only grow, so walking backwards is newest first.
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) it->second();
  std::_Exit(code);
}

}  // namespace testsupport
