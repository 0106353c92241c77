/*
 * Hands out equal blocks from a free list threaded through the unused blocks themselves, so the
 * list needs no memory of its own. Construct fixes the sizes, Alloc fetches a page from the parent
 * allocator when the list is empty, and Free pushes the block back on the list. Pages are linked
 * in a separate chain, which Destruct walks to return them. The embedded allocator leads back to
 * the same Alloc and Free through its context.
 */
#include "platform/kit/CvlBlockPool.h"

#include <cstdint>
#include <mutex>
#include <new>

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);

size_t RoundUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

struct FreeBlock {
  FreeBlock* next;
};

// Sits at the start of each page; blocks follow at kHeaderBytes.
struct Page {
  Page* next;
};
// Rounded up so that the blocks behind the header keep the page's alignment.
constexpr size_t kHeaderBytes = (sizeof(Page) + kAlign - 1) / kAlign * kAlign;

}  // namespace

struct CvlBlockPoolImpl {
  std::mutex mutex;
  CvlAllocator* parent = nullptr;
  size_t requestedSize = 0;
  size_t stride = 0;
  size_t blocksPerPage = 0;
  size_t pageBytes = 0;
  Page* pages = nullptr;
  size_t pageCount = 0;
  FreeBlock* freeList = nullptr;
  size_t live = 0;
};

namespace {

void* PoolAlloc(CvlAllocator* self, size_t bytes) {
  auto* pool = static_cast<CvlBlockPool*>(self->context);
  // Compares with the size asked for at construction, not the rounded stride: a pool of 20-byte
  // blocks refuses 24 bytes even where the stride is 32.
  return bytes <= pool->impl->requestedSize ? CvlBlockPoolAlloc(pool) : nullptr;
}

void PoolFree(CvlAllocator* self, void* block, size_t) {
  CvlBlockPoolFree(static_cast<CvlBlockPool*>(self->context), block);
}

}  // namespace

CvlBlockPool* CvlBlockPoolConstruct(CvlBlockPool* pool, size_t blockSize, size_t blocksPerPage,
                                    CvlAllocator* allocator) {
  pool->impl = nullptr;
  // The context is this record's own address, so the pool must not be copied or moved while in
  // use.
  pool->allocator = {PoolAlloc, PoolFree, pool};
  if (blockSize == 0 || blocksPerPage == 0) return nullptr;
  const size_t stride = RoundUp(blockSize < sizeof(FreeBlock) ? sizeof(FreeBlock) : blockSize);
  // Near SIZE_MAX, RoundUp wraps to 0; the first test catches that before the second divides by
  // stride. The second keeps pageBytes from overflowing.
  if (stride < blockSize || blocksPerPage > (SIZE_MAX - kHeaderBytes) / stride) return nullptr;
  pool->impl = new (std::nothrow) CvlBlockPoolImpl;
  if (!pool->impl) return nullptr;
  pool->impl->parent = allocator ? allocator : CvlAllocatorDefault();
  pool->impl->requestedSize = blockSize;
  pool->impl->stride = stride;
  pool->impl->blocksPerPage = blocksPerPage;
  pool->impl->pageBytes = kHeaderBytes + stride * blocksPerPage;
  return pool;
}

void CvlBlockPoolDestruct(CvlBlockPool* pool) {
  CvlBlockPoolImpl* p = pool->impl;
  if (!p) return;
  while (p->pages) {
    // The link lies inside the page, so it is read before the page is freed.
    Page* next = p->pages->next;
    CvlFree(p->parent, p->pages, p->pageBytes);
    p->pages = next;
  }
  delete p;
  pool->impl = nullptr;
}

void* CvlBlockPoolAlloc(CvlBlockPool* pool) {
  CvlBlockPoolImpl* p = pool->impl;
  std::lock_guard<std::mutex> lock(p->mutex);
  if (!p->freeList) {
    auto* page = static_cast<Page*>(CvlAlloc(p->parent, p->pageBytes));
    if (!page) return nullptr;
    page->next = p->pages;
    p->pages = page;
    ++p->pageCount;
    // Thread the page's blocks onto the free list, lowest address first.
    char* blocks = reinterpret_cast<char*>(page) + kHeaderBytes;
    for (size_t i = p->blocksPerPage; i-- > 0;) {
      auto* block = reinterpret_cast<FreeBlock*>(blocks + i * p->stride);
      block->next = p->freeList;
      p->freeList = block;
    }
  }
  FreeBlock* block = p->freeList;
  p->freeList = block->next;
  ++p->live;
  return block;
}

void CvlBlockPoolFree(CvlBlockPool* pool, void* block) {
  if (!block) return;
  CvlBlockPoolImpl* p = pool->impl;
  std::lock_guard<std::mutex> lock(p->mutex);
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = p->freeList;
  p->freeList = freed;
  --p->live;
}

CvlAllocator* CvlBlockPoolAllocator(CvlBlockPool* pool) { return &pool->allocator; }

size_t CvlBlockPoolBlockSize(const CvlBlockPool* pool) { return pool->impl->stride; }

size_t CvlBlockPoolLiveBlocks(CvlBlockPool* pool) {
  std::lock_guard<std::mutex> lock(pool->impl->mutex);
  return pool->impl->live;
}

size_t CvlBlockPoolPages(CvlBlockPool* pool) {
  std::lock_guard<std::mutex> lock(pool->impl->mutex);
  return pool->impl->pageCount;
}

size_t CvlBlockPoolPageBytes(const CvlBlockPool* pool) { return pool->impl->pageBytes; }
