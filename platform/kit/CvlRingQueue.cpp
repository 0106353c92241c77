/*
 * Stores pointers in a circular array, counting positions from head and wrapping at the capacity.
 * A push into a full array first has Regrow move the entries to a larger one; a take only advances
 * head.
 */
#include "platform/kit/CvlRingQueue.h"

#include <cstdint>

#include "platform/kit/CvlAllocator.h"

namespace {

// Copies the entries in queue order so that the front lands at index 0: with capacity 4 and head
// 3, old slots 3, 0, 1, 2 become 0 to 3. The new capacity must be at least count. On failure the
// queue is unchanged.
bool Regrow(CvlRingQueue* queue, size_t capacity) {
  if (capacity > SIZE_MAX / sizeof(void*)) return false;
  auto** slots = static_cast<void**>(CvlAlloc(queue->allocator, capacity * sizeof(void*)));
  if (!slots) return false;
  for (size_t i = 0; i < queue->count; ++i) slots[i] = queue->slots[(queue->head + i) % queue->capacity];
  CvlFree(queue->allocator, queue->slots, queue->capacity * sizeof(void*));
  queue->slots = slots;
  queue->capacity = capacity;
  queue->head = 0;
  return true;
}

}  // namespace

CvlRingQueue* CvlRingQueueConstruct(CvlRingQueue* queue, size_t capacity, CvlAllocator* allocator) {
  queue->slots = nullptr;
  queue->capacity = queue->head = queue->count = 0;
  queue->allocator = allocator ? allocator : CvlAllocatorDefault();
  if (capacity && !Regrow(queue, capacity)) return nullptr;
  return queue;
}

void CvlRingQueueDestruct(CvlRingQueue* queue) {
  CvlFree(queue->allocator, queue->slots, queue->capacity * sizeof(void*));
  queue->slots = nullptr;
  queue->capacity = queue->head = queue->count = 0;
}

bool CvlRingQueuePushBack(CvlRingQueue* queue, void* entry) {
  // Doubling would leave a capacity of 0 at 0, so the first growth asks for 4.
  if (queue->count == queue->capacity && !Regrow(queue, queue->capacity ? queue->capacity * 2 : 4)) return false;
  queue->slots[(queue->head + queue->count) % queue->capacity] = entry;
  ++queue->count;
  return true;
}

bool CvlRingQueueTakeFront(CvlRingQueue* queue, void** entry) {
  // This also keeps the modulo below from dividing by a capacity of 0.
  if (queue->count == 0) return false;
  *entry = queue->slots[queue->head];
  queue->head = (queue->head + 1) % queue->capacity;
  --queue->count;
  return true;
}

bool CvlRingQueueEmpty(const CvlRingQueue* queue) { return queue->count == 0; }

size_t CvlRingQueueSize(const CvlRingQueue* queue) { return queue->count; }
