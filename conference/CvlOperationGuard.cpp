/*
 * Counts the operations running on an object, per thread and in total, under one mutex. Enter adds
 * to both counts while the guard is open and Leave takes from both. Close turns new operations
 * away, then sleeps on a semaphore until the total has sunk to the closing thread's own count; the
 * Leave that reaches that number wakes it.
 */
#include "conference/CvlOperationGuard.h"

#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlSemaphore.h"

struct CvlOperationGuardImpl {
  std::mutex lock;
  CvlSemaphore leaveSemaphore;
  std::unordered_map<std::thread::id, uint32_t> threadCounts;
  CvlOperationGuardState state = CVLOPERATIONGUARD_OPEN;
  uint32_t total = 0;
  // The closing thread's own nested operations, set by the close. They cannot end while that
  // thread sleeps, so the wait leaves them out.
  uint32_t closerCount = 0;
  bool forgetIdleThreads = false;
};

CvlOperationGuard* CvlOperationGuardConstruct(CvlOperationGuard* guard, bool forgetIdleThreads,
                                              CvlAllocator* allocator) {
  allocator = allocator ? allocator : CvlAllocatorDefault();
  void* block = CvlAlloc(allocator, sizeof(CvlOperationGuardImpl));
  if (!block) return nullptr;
  auto* impl = new (block) CvlOperationGuardImpl;
  // The semaphore starts at 0, so a close sleeps until a leave releases it. When it cannot be
  // made, the block goes back and the guard's fields stay as they were.
  if (!CvlSemaphoreConstruct(&impl->leaveSemaphore, 0, 32768)) {
    impl->~CvlOperationGuardImpl();
    CvlFree(allocator, block, sizeof(CvlOperationGuardImpl));
    return nullptr;
  }
  impl->forgetIdleThreads = forgetIdleThreads;
  guard->impl = impl;
  guard->allocator = allocator;
  return guard;
}

void CvlOperationGuardDestruct(CvlOperationGuard* guard) {
  if (!guard->impl) return;
  CvlSemaphoreDestruct(&guard->impl->leaveSemaphore);
  guard->impl->~CvlOperationGuardImpl();
  CvlFree(guard->allocator, guard->impl, sizeof(CvlOperationGuardImpl));
  guard->impl = nullptr;
}

bool CvlOperationGuardEnter(CvlOperationGuard* guard) {
  CvlOperationGuardImpl* g = guard->impl;
  std::lock_guard<std::mutex> hold(g->lock);
  if (g->state != CVLOPERATIONGUARD_OPEN) return false;
  ++g->threadCounts[std::this_thread::get_id()];
  ++g->total;
  return true;
}

void CvlOperationGuardLeave(CvlOperationGuard* guard) {
  CvlOperationGuardImpl* g = guard->impl;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(g->lock);
    auto entry = g->threadCounts.find(std::this_thread::get_id());
    // A leave without an enter would make the total lie and a close wait
    // for ever.
    if (entry == g->threadCounts.end() || entry->second == 0) return;
    if (--entry->second == 0 && g->forgetIdleThreads) g->threadCounts.erase(entry);
    --g->total;
    // While closing nobody enters, so the total only falls and meets closerCount once: one release
    // for one wait.
    wake = g->state == CVLOPERATIONGUARD_CLOSING && g->total == g->closerCount;
  }
  if (wake) CvlSemaphoreRelease(&g->leaveSemaphore);
}

bool CvlOperationGuardClose(CvlOperationGuard* guard) {
  CvlOperationGuardImpl* g = guard->impl;
  std::unique_lock<std::mutex> hold(g->lock);
  if (g->state != CVLOPERATIONGUARD_OPEN) return false;
  auto entry = g->threadCounts.find(std::this_thread::get_id());
  g->closerCount = entry == g->threadCounts.end() ? 0 : entry->second;
  // With 5 operations in total, 2 of them the caller's, the close waits for 3 leaves of other
  // threads; with 2 and 2 it closes at once. The mutex is let go for the wait, or no leave could
  // get in.
  if (g->total > g->closerCount) {
    g->state = CVLOPERATIONGUARD_CLOSING;
    hold.unlock();
    CvlSemaphoreWait(&g->leaveSemaphore);
    hold.lock();
  }
  g->state = CVLOPERATIONGUARD_CLOSED;
  return true;
}

uint32_t CvlOperationGuardGetThreadCount(CvlOperationGuard* guard) {
  CvlOperationGuardImpl* g = guard->impl;
  std::lock_guard<std::mutex> hold(g->lock);
  return g->threadCounts[std::this_thread::get_id()];
}

CvlOperationGuardState CvlOperationGuardGetState(CvlOperationGuard* guard) {
  CvlOperationGuardImpl* g = guard->impl;
  std::lock_guard<std::mutex> hold(g->lock);
  return g->state;
}
