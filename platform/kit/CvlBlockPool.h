#pragma once
// Fixed-size blocks carved from pages of blocksPerPage blocks, taken from
// the pool's allocator as needed and returned only when the pool goes. A
// freed block is reused first. Any thread (one lock per pool).
//
// The pool is also an allocator (CvlBlockPoolAllocator) for records that take
// their nodes from it, such as a hash map's nodes: requests up to the block
// size get a block, larger ones NULL.

#include <cstddef>

#include "platform/kit/CvlAllocator.h"

struct CvlBlockPoolImpl;

struct CvlBlockPool {
  CvlAllocator allocator;  // the pool as an allocator
  CvlBlockPoolImpl* impl;
};

// NULL when blockSize or blocksPerPage is 0, or out of memory.
CvlBlockPool* CvlBlockPoolConstruct(CvlBlockPool* pool, size_t blockSize, size_t blocksPerPage,
                                    CvlAllocator* allocator);
// Every block must have come back.
void CvlBlockPoolDestruct(CvlBlockPool* pool);
// A block of the pool's block size (aligned for any type), or NULL.
void* CvlBlockPoolAlloc(CvlBlockPool* pool);
// A block of this pool; NULL is ignored.
void CvlBlockPoolFree(CvlBlockPool* pool, void* block);
CvlAllocator* CvlBlockPoolAllocator(CvlBlockPool* pool);
size_t CvlBlockPoolBlockSize(const CvlBlockPool* pool);
size_t CvlBlockPoolLiveBlocks(CvlBlockPool* pool);
size_t CvlBlockPoolPages(CvlBlockPool* pool);
// Bytes a full page takes from the allocator (its header included).
size_t CvlBlockPoolPageBytes(const CvlBlockPool* pool);
