#pragma once
// A bounded first-in first-out queue of pointers between threads: Push waits
// while it is full, Pop while it is empty. Stop wakes every waiter; from then
// on Push and Pop answer CVL_QUEUE_STOPPED at once (entries still queued are
// taken with Drain). Any thread.

#include <cstddef>
#include <cstdint>

struct CvlBlockingQueueImpl;

struct CvlBlockingQueue {
  CvlBlockingQueueImpl* impl;
};

enum CvlQueueResult { CVL_QUEUE_OK = 0, CVL_QUEUE_STOPPED = 1, CVL_QUEUE_TIMEOUT = 2 };

// Waits no longer than this many nanoseconds; negative waits without end.
constexpr int64_t kCvlWaitForever = -1;

// NULL when capacity is 0 or out of memory.
CvlBlockingQueue* CvlBlockingQueueConstruct(CvlBlockingQueue* queue, size_t capacity);
// No thread may be waiting (stop the queue and join them first).
void CvlBlockingQueueDestruct(CvlBlockingQueue* queue);
CvlQueueResult CvlBlockingQueuePush(CvlBlockingQueue* queue, void* entry, int64_t timeoutNs);
CvlQueueResult CvlBlockingQueuePop(CvlBlockingQueue* queue, void** entry, int64_t timeoutNs);
void CvlBlockingQueueStop(CvlBlockingQueue* queue);
bool CvlBlockingQueueStopped(CvlBlockingQueue* queue);
// Takes the front entry without waiting, stopped or not; false when empty.
bool CvlBlockingQueueDrain(CvlBlockingQueue* queue, void** entry);
size_t CvlBlockingQueueSize(CvlBlockingQueue* queue);
// Threads waiting in Push or Pop right now (tests wait for a waiter with it).
size_t CvlBlockingQueueWaiters(CvlBlockingQueue* queue);
