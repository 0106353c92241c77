#pragma once
// A first-in first-out queue of pointers in a ring buffer that doubles when
// full. One thread at a time.

#include <cstddef>

struct CvlAllocator;

struct CvlRingQueue {
  void** slots;
  size_t capacity;
  size_t head;   // index of the front entry
  size_t count;
  CvlAllocator* allocator;
};

// Room for capacity entries at first (0: none until the first push); NULL
// when that room cannot be had.
CvlRingQueue* CvlRingQueueConstruct(CvlRingQueue* queue, size_t capacity, CvlAllocator* allocator);
// Entries still queued are dropped, not freed: they belong to the caller.
void CvlRingQueueDestruct(CvlRingQueue* queue);
// False when the queue was full and could not grow.
bool CvlRingQueuePushBack(CvlRingQueue* queue, void* entry);
// Takes the front entry into *entry; false when empty.
bool CvlRingQueueTakeFront(CvlRingQueue* queue, void** entry);
bool CvlRingQueueEmpty(const CvlRingQueue* queue);
size_t CvlRingQueueSize(const CvlRingQueue* queue);
