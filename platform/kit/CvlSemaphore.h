#pragma once
// A counting semaphore with a maximum count. Any thread.

#include <cstdint>

struct CvlSemaphoreImpl;

struct CvlSemaphore {
  CvlSemaphoreImpl* impl;
};

// NULL when initial > maximum, maximum < 1, or out of memory.
CvlSemaphore* CvlSemaphoreConstruct(CvlSemaphore* semaphore, uint32_t initial, uint32_t maximum);
// No thread may be waiting.
void CvlSemaphoreDestruct(CvlSemaphore* semaphore);
// Takes one count, waiting as long as it takes.
void CvlSemaphoreWait(CvlSemaphore* semaphore);
// Takes one count, waiting at most timeoutNs (0: not at all); false when
// none came.
bool CvlSemaphoreWaitFor(CvlSemaphore* semaphore, int64_t timeoutNs);
// Adds one count; false (and no change) when it is at its maximum.
bool CvlSemaphoreRelease(CvlSemaphore* semaphore);
uint32_t CvlSemaphoreCount(CvlSemaphore* semaphore);
