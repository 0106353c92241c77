/*
 * Implements a counting semaphore with a mutex, a condition variable and two numbers. Both waits
 * take a count under the mutex once it is above zero, and a release adds one and wakes one waiter.
 * The count stays between 0 and the maximum set at construction.
 */
#include "platform/kit/CvlSemaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

struct CvlSemaphoreImpl {
  std::mutex mutex;
  std::condition_variable available;
  uint32_t count;
  uint32_t maximum;
};

CvlSemaphore* CvlSemaphoreConstruct(CvlSemaphore* semaphore, uint32_t initial, uint32_t maximum) {
  // Cleared first, so that a failed construction leaves a record that Destruct accepts: deleting
  // null does nothing.
  semaphore->impl = nullptr;
  if (maximum < 1 || initial > maximum) return nullptr;
  semaphore->impl = new (std::nothrow) CvlSemaphoreImpl;
  if (!semaphore->impl) return nullptr;
  semaphore->impl->count = initial;
  semaphore->impl->maximum = maximum;
  return semaphore;
}

void CvlSemaphoreDestruct(CvlSemaphore* semaphore) {
  delete semaphore->impl;
  semaphore->impl = nullptr;
}

void CvlSemaphoreWait(CvlSemaphore* semaphore) {
  CvlSemaphoreImpl* s = semaphore->impl;
  std::unique_lock<std::mutex> lock(s->mutex);
  s->available.wait(lock, [s] { return s->count > 0; });
  --s->count;
}

bool CvlSemaphoreWaitFor(CvlSemaphore* semaphore, int64_t timeoutNs) {
  CvlSemaphoreImpl* s = semaphore->impl;
  std::unique_lock<std::mutex> lock(s->mutex);
  // A negative timeout counts as 0, which tests the count once without sleeping. The predicate
  // also covers spurious wake-ups.
  if (!s->available.wait_for(lock, std::chrono::nanoseconds(timeoutNs > 0 ? timeoutNs : 0),
                             [s] { return s->count > 0; })) {
    return false;
  }
  --s->count;
  return true;
}

bool CvlSemaphoreRelease(CvlSemaphore* semaphore) {
  CvlSemaphoreImpl* s = semaphore->impl;
  // Notified under the lock: a waiter woken by this count may destroy the
  // semaphore as soon as it returns.
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->count >= s->maximum) return false;
  ++s->count;
  s->available.notify_one();
  return true;
}

uint32_t CvlSemaphoreCount(CvlSemaphore* semaphore) {
  std::lock_guard<std::mutex> lock(semaphore->impl->mutex);
  return semaphore->impl->count;
}
