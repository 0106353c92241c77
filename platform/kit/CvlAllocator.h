#pragma once
// The kit's allocator: every record, string, list and map keeps the one it
// was made with and returns its memory through it, with the size it asked
// for. A failed allocation gives NULL; callers turn that into NULL or false.

#include <cstddef>

struct CvlAllocator {
  void* (*alloc)(CvlAllocator* self, size_t bytes);
  void (*free)(CvlAllocator* self, void* block, size_t bytes);
  void* context;
};

// malloc and free; shared by every thread.
CvlAllocator* CvlAllocatorDefault();

// A block of at least bytes (a request for 0 bytes gets a 1-byte block), or
// NULL. A null allocator means the default one.
void* CvlAlloc(CvlAllocator* allocator, size_t bytes);
// Returns a block of CvlAlloc with the same size; NULL is ignored.
void CvlFree(CvlAllocator* allocator, void* block, size_t bytes);
