/*
 * Checks a pool that cuts equal blocks out of pages taken from the fixture's allocator. That
 * allocator counts what is live and can be told to fail, which shows when the pool asks for a page
 * and what it does when it gets none. The pool is also used through the general allocator
 * interface and by several threads at once. Blocks go back to the pool before it is destructed.
 */
#include "platform/kit/CvlBlockPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "kit/KitAllocatorFixture.h"

namespace {

class CvlBlockPoolTest : public KitAllocatorTest {};

TEST_F(CvlBlockPoolTest, BlocksAreDistinctAlignedAndPagedAsConfigured) {
  struct Row {
    size_t blockSize;
    size_t perPage;
  };
  // The protocol stack's pools: map nodes, transactions, timers.
  const Row rows[] = {{16, 42}, {200, 256}, {72, 146}, {1, 3}};
  for (const Row& row : rows) {
    CvlBlockPool pool;
    ASSERT_NE(CvlBlockPoolConstruct(&pool, row.blockSize, row.perPage, alloc_), nullptr);
    std::set<char*> blocks;
    // One block more than a page holds forces the second page: with 42 per page, 43 blocks need 2
    // pages, and those pages are all that the backing allocator has live.
    for (size_t i = 0; i < row.perPage + 1; ++i) {
      auto* block = static_cast<char*>(CvlBlockPoolAlloc(&pool));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
      std::memset(block, 0xA5, row.blockSize);  // ASan checks the block lies inside its page
      blocks.insert(block);
    }
    EXPECT_EQ(blocks.size(), row.perPage + 1);
    EXPECT_EQ(CvlBlockPoolPages(&pool), 2u);
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 2);
    for (char* b : blocks) CvlBlockPoolFree(&pool, b);
    EXPECT_EQ(CvlBlockPoolLiveBlocks(&pool), 0u);
    CvlBlockPoolDestruct(&pool);
  }
}

TEST_F(CvlBlockPoolTest, FreedBlocksAreReusedBeforeANewPage) {
  CvlBlockPool pool;
  ASSERT_NE(CvlBlockPoolConstruct(&pool, 24, 2, alloc_), nullptr);
  void* a = CvlBlockPoolAlloc(&pool);
  void* b = CvlBlockPoolAlloc(&pool);
  CvlBlockPoolFree(&pool, a);
  EXPECT_EQ(CvlBlockPoolAlloc(&pool), a);
  EXPECT_EQ(CvlBlockPoolPages(&pool), 1u);
  // A page that cannot be had gives NULL, and the pool goes on afterwards.
  CvlTestAllocatorFailAfter(alloc_, 0);
  // Both blocks of the only page are out, so this call has to ask for a page and meets the
  // failure.
  EXPECT_EQ(CvlBlockPoolAlloc(&pool), nullptr);
  CvlTestAllocatorNoFailure(alloc_);
  void* c = CvlBlockPoolAlloc(&pool);
  EXPECT_NE(c, nullptr);
  // The live blocks are a, which was handed out a second time, b and c; the failed call is not
  // counted.
  EXPECT_EQ(CvlBlockPoolLiveBlocks(&pool), 3u);
  for (void* block : {a, b, c}) CvlBlockPoolFree(&pool, block);
  CvlBlockPoolDestruct(&pool);
}

TEST_F(CvlBlockPoolTest, AsAnAllocatorItServesUpToItsBlockSize) {
  CvlBlockPool pool;
  ASSERT_NE(CvlBlockPoolConstruct(&pool, 40, 8, alloc_), nullptr);
  CvlAllocator* a = CvlBlockPoolAllocator(&pool);
  void* block = CvlAlloc(a, 40);
  EXPECT_NE(block, nullptr);
  // One byte over the block size is refused rather than passed on to the backing allocator.
  EXPECT_EQ(CvlAlloc(a, 41), nullptr);
  CvlFree(a, block, 40);
  EXPECT_EQ(CvlBlockPoolLiveBlocks(&pool), 0u);
  CvlBlockPoolDestruct(&pool);
  EXPECT_EQ(CvlBlockPoolConstruct(&pool, 0, 8, alloc_), nullptr);
  EXPECT_EQ(CvlBlockPoolConstruct(&pool, 8, 0, alloc_), nullptr);
}

TEST_F(CvlBlockPoolTest, ThreadsShareOnePool) {
  CvlBlockPool pool;
  // At most 4 * 10 = 40 blocks are out at once, fewer than one page holds, so the threads keep
  // competing for the same few blocks.
  ASSERT_NE(CvlBlockPoolConstruct(&pool, 32, 146, alloc_), nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      std::vector<void*> mine;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 10; ++i) {
          auto* block = static_cast<unsigned char*>(CvlBlockPoolAlloc(&pool));
          // Inside the lambda this assertion ends only the one thread's work, not the test.
          ASSERT_NE(block, nullptr);
          // Each thread fills its blocks with its own number, so a block given to two threads can
          // show the wrong number below.
          std::memset(block, t, 32);
          mine.push_back(block);
        }
        for (void* block : mine) {
          EXPECT_EQ(*static_cast<unsigned char*>(block), t);  // nobody else had it
          CvlBlockPoolFree(&pool, block);
        }
        // The blocks belong to the pool again; keeping the pointers would free them twice in the
        // next round.
        mine.clear();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(CvlBlockPoolLiveBlocks(&pool), 0u);
  CvlBlockPoolDestruct(&pool);
}

}  // namespace
