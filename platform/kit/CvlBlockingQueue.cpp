/*
 * Passes pointers between threads through a deque guarded by one mutex, with one condition
 * variable for room and one for entries. Push and Pop both block in WaitUntil, change the deque
 * under the same lock, and then wake one thread of the other side. Stop sets a flag that nothing
 * here clears, which ends present and later waits, while Drain can still empty the deque.
 */
#include "platform/kit/CvlBlockingQueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

struct CvlBlockingQueueImpl {
  std::mutex mutex;
  std::condition_variable notFull;
  std::condition_variable notEmpty;
  std::deque<void*> entries;
  size_t capacity = 0;
  // Changed under the mutex, which a thread in WaitUntil gives up only while it blocks, so a
  // caller that need not wait is never seen in this count.
  size_t waiters = 0;
  bool stopped = false;
};

namespace {

// Waits on condition until ready or stopped; the deadline only when timeoutNs >= 0.
CvlQueueResult WaitUntil(CvlBlockingQueueImpl* q, std::unique_lock<std::mutex>& lock,
                         std::condition_variable& condition, int64_t timeoutNs, bool (*ready)(CvlBlockingQueueImpl*)) {
  auto done = [q, ready] { return q->stopped || ready(q); };
  ++q->waiters;
  bool woke = true;
  if (timeoutNs < 0) {
    condition.wait(lock, done);
  } else {
    // Returns the predicate's last value, so a timeout of 0 is a plain try, and an entry that
    // arrives just at the deadline still counts.
    woke = condition.wait_for(lock, std::chrono::nanoseconds(timeoutNs), done);
  }
  --q->waiters;
  // Tested first, so a stopped queue refuses even when there is room or an entry.
  if (q->stopped) return CVL_QUEUE_STOPPED;
  return woke ? CVL_QUEUE_OK : CVL_QUEUE_TIMEOUT;
}

}  // namespace

CvlBlockingQueue* CvlBlockingQueueConstruct(CvlBlockingQueue* queue, size_t capacity) {
  queue->impl = nullptr;
  if (capacity == 0) return nullptr;
  queue->impl = new (std::nothrow) CvlBlockingQueueImpl;
  if (!queue->impl) return nullptr;
  queue->impl->capacity = capacity;
  return queue;
}

void CvlBlockingQueueDestruct(CvlBlockingQueue* queue) {
  delete queue->impl;
  queue->impl = nullptr;
}

CvlQueueResult CvlBlockingQueuePush(CvlBlockingQueue* queue, void* entry, int64_t timeoutNs) {
  CvlBlockingQueueImpl* q = queue->impl;
  {
    std::unique_lock<std::mutex> lock(q->mutex);
    const CvlQueueResult result = WaitUntil(q, lock, q->notFull, timeoutNs,
                                            [](CvlBlockingQueueImpl* s) { return s->entries.size() < s->capacity; });
    if (result != CVL_QUEUE_OK) return result;
    q->entries.push_back(entry);
  }
  // Notifies after unlocking, so the woken thread does not run into a mutex still held here; one
  // new entry can serve just one Pop.
  q->notEmpty.notify_one();
  return CVL_QUEUE_OK;
}

CvlQueueResult CvlBlockingQueuePop(CvlBlockingQueue* queue, void** entry, int64_t timeoutNs) {
  CvlBlockingQueueImpl* q = queue->impl;
  {
    std::unique_lock<std::mutex> lock(q->mutex);
    const CvlQueueResult result =
        WaitUntil(q, lock, q->notEmpty, timeoutNs, [](CvlBlockingQueueImpl* s) { return !s->entries.empty(); });
    if (result != CVL_QUEUE_OK) return result;
    *entry = q->entries.front();
    q->entries.pop_front();
  }
  q->notFull.notify_one();
  return CVL_QUEUE_OK;
}

void CvlBlockingQueueStop(CvlBlockingQueue* queue) {
  CvlBlockingQueueImpl* q = queue->impl;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    // Set under the mutex, so a waiter cannot test the flag, miss the notification and then sleep
    // on.
    q->stopped = true;
  }
  q->notFull.notify_all();
  q->notEmpty.notify_all();
}

bool CvlBlockingQueueStopped(CvlBlockingQueue* queue) {
  std::lock_guard<std::mutex> lock(queue->impl->mutex);
  return queue->impl->stopped;
}

bool CvlBlockingQueueDrain(CvlBlockingQueue* queue, void** entry) {
  CvlBlockingQueueImpl* q = queue->impl;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->entries.empty()) return false;
    *entry = q->entries.front();
    q->entries.pop_front();
  }
  q->notFull.notify_one();
  return true;
}

size_t CvlBlockingQueueSize(CvlBlockingQueue* queue) {
  std::lock_guard<std::mutex> lock(queue->impl->mutex);
  return queue->impl->entries.size();
}

size_t CvlBlockingQueueWaiters(CvlBlockingQueue* queue) {
  std::lock_guard<std::mutex> lock(queue->impl->mutex);
  return queue->impl->waiters;
}
