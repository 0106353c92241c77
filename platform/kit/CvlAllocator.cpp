/*
 * Sends allocations through a caller's function table, or through one static table over malloc and
 * free when none is given.
 */
#include "platform/kit/CvlAllocator.h"

#include <cstdlib>

namespace {

void* HeapAlloc(CvlAllocator*, size_t bytes) { return std::malloc(bytes); }
void HeapFree(CvlAllocator*, void* block, size_t) { std::free(block); }

CvlAllocator g_heap = {HeapAlloc, HeapFree, nullptr};

}  // namespace

CvlAllocator* CvlAllocatorDefault() { return &g_heap; }

void* CvlAlloc(CvlAllocator* allocator, size_t bytes) {
  if (!allocator) allocator = &g_heap;
  return allocator->alloc(allocator, bytes == 0 ? 1 : bytes);
}

void CvlFree(CvlAllocator* allocator, void* block, size_t bytes) {
  if (!block) return;
  if (!allocator) allocator = &g_heap;
  // Makes the same change of 0 to 1 as CvlAlloc, so the allocator sees equal sizes in both calls.
  allocator->free(allocator, block, bytes == 0 ? 1 : bytes);
}
