/*
 * Creates timer records and moves them in and out of the loop's queue under the loop's mutex.
 * Starting wakes the loop, while Stop and Destroy also wait for a running callback. A null impl
 * means there is no queue left to touch, but it is read through the loop record, which must
 * therefore stay readable as long as its timers are used.
 */
#include "platform/kit/CvlTimer.h"

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlSocketTimerLoopImpl.h"

CvlTimer* CvlTimerCreate(CvlSocketTimerLoop* loop, CvlTimerCallback callback, void* user, CvlAllocator* allocator) {
  if (!allocator) allocator = loop->allocator;
  // The chosen allocator is stored in the timer, because Destroy must return the block to it.
  auto* timer = static_cast<CvlTimer*>(CvlAlloc(allocator, sizeof(CvlTimer)));
  if (!timer) return nullptr;
  *timer = CvlTimer{loop, callback, user, allocator, 0, 0, CvlSocketTimerLoopImpl::kNotQueued, false};
  return timer;
}

bool CvlTimerStartAt(CvlTimer* timer, int64_t atNs) {
  CvlSocketTimerLoopImpl* s = timer->loop->impl;
  if (!s) return false;
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->stopping) return false;
  // Unqueued before due changes: altering the time of a queued entry could break the queue's
  // order.
  s->Remove(timer);
  timer->due = atNs;
  try {
    s->Push(timer);
  } catch (const std::bad_alloc&) {
    // Marks the timer as unqueued, so CvlTimerStarted reports false after the failure.
    timer->heapIndex = CvlSocketTimerLoopImpl::kNotQueued;
    return false;
  }
  s->Wake();
  return true;
}

bool CvlTimerStartAfter(CvlTimer* timer, int64_t afterNs) {
  return CvlTimerStartAt(timer, CvlClockMonotonicNs() + afterNs);
}

void CvlTimerStop(CvlTimer* timer) {
  CvlSocketTimerLoopImpl* s = timer->loop->impl;
  if (!s) return;
  std::unique_lock<std::mutex> lock(s->mutex);
  s->Remove(timer);
  // The running callback may start the timer again while this waits.
  if (s->WaitNotRunning(lock, timer)) s->Remove(timer);
}

bool CvlTimerStarted(CvlTimer* timer) {
  if (!timer->loop->impl) return false;
  std::lock_guard<std::mutex> lock(timer->loop->impl->mutex);
  return timer->heapIndex != CvlSocketTimerLoopImpl::kNotQueued;
}

void CvlTimerDestroy(CvlTimer* timer) {
  if (!timer) return;
  CvlSocketTimerLoopImpl* s = timer->loop->impl;
  if (!s) {
    CvlFree(timer->allocator, timer, sizeof(CvlTimer));
    return;
  }
  std::unique_lock<std::mutex> lock(s->mutex);
  s->Remove(timer);
  if (!s->WaitNotRunning(lock, timer)) {
    timer->destroyPending = true;  // its own callback: freed when it returns
    return;
  }
  // The running callback may have started it again: it must not stay queued.
  s->Remove(timer);
  // Unlocked first so that the allocator runs outside the loop's mutex.
  lock.unlock();
  CvlFree(timer->allocator, timer, sizeof(CvlTimer));
}

size_t CvlTimerSize() { return sizeof(CvlTimer); }
