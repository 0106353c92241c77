/*
 * Pins down how the counting test allocator reports requests, failures, live blocks, live bytes
 * and bad frees. Its tests each create their own allocator, two of them arm it to fail before
 * allocating, and all destroy it at the end. The last test writes through a block from the default
 * allocator instead.
 */
#include "platform/kit/CvlTestAllocator.h"

#include <gtest/gtest.h>

#include "platform/kit/CvlAllocator.h"

namespace {

TEST(CvlTestAllocatorTest, FailsExactlyTheNthAllocation) {
  CvlAllocator* a = CvlTestAllocatorCreate();
  CvlTestAllocatorFailAt(a, 3);
  void* blocks[5];
  for (int i = 0; i < 5; ++i) blocks[i] = CvlAlloc(a, 8);
  EXPECT_NE(blocks[0], nullptr);
  EXPECT_NE(blocks[1], nullptr);
  EXPECT_EQ(blocks[2], nullptr);
  EXPECT_NE(blocks[3], nullptr);
  EXPECT_NE(blocks[4], nullptr);
  EXPECT_EQ(CvlTestAllocatorRequests(a), 5);
  EXPECT_EQ(CvlTestAllocatorFailures(a), 1);
  // The refused third request still counts as a request but not as live: 5 - 1 = 4 blocks of 8
  // bytes, so 32 bytes.
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(a), 4);
  EXPECT_EQ(CvlTestAllocatorLiveBytes(a), 32u);
  // The array still holds the null from the failed request, so freeing null must not count as a
  // bad free.
  for (void* b : blocks) CvlFree(a, b, 8);
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(a), 0);
  EXPECT_EQ(CvlTestAllocatorBadFrees(a), 0);
  CvlTestAllocatorDestroy(a);
}

TEST(CvlTestAllocatorTest, FailsEverythingAfterN) {
  CvlAllocator* a = CvlTestAllocatorCreate();
  CvlTestAllocatorFailAfter(a, 2);
  void* first = CvlAlloc(a, 4);
  void* second = CvlAlloc(a, 4);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(CvlAlloc(a, 4), nullptr);
  EXPECT_EQ(CvlAlloc(a, 4), nullptr);
  CvlFree(a, first, 4);
  CvlFree(a, second, 4);
  CvlTestAllocatorDestroy(a);
}

TEST(CvlTestAllocatorTest, CountsWrongSizesAndDoubleFrees) {
  CvlAllocator* a = CvlTestAllocatorCreate();
  void* block = CvlAlloc(a, 16);
  // A size other than the 16 allocated counts as a bad free, yet the block is released.
  CvlFree(a, block, 12);
  EXPECT_EQ(CvlTestAllocatorBadFrees(a), 1);
  CvlFree(a, block, 16);  // already gone
  EXPECT_EQ(CvlTestAllocatorBadFrees(a), 2);
  CvlTestAllocatorDestroy(a);
}

TEST(CvlAllocatorTest, DefaultAllocatorGivesUsableBlocks) {
  auto* bytes = static_cast<unsigned char*>(CvlAlloc(nullptr, 100));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(bytes[99], 99);
  CvlFree(CvlAllocatorDefault(), bytes, 100);
}

}  // namespace
