/*
 * Checks two containers of the kit. The list links nodes that sit inside the caller's own objects,
 * so it allocates nothing and removal needs only the node. The ring queue stores pointers in an
 * array from the fixture's allocator, grows when full, and must keep its order and contents
 * whether or not growth succeeds.
 */
#include "platform/kit/CvlList.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/KitAllocatorFixture.h"
#include "platform/kit/CvlRingQueue.h"

namespace {

// The node is deliberately not at offset 0 here, so CVL_LIST_ENTRY has to step back from the node
// to the start of the object.
struct Acked {
  unsigned id;
  CvlListNode node;
};

std::vector<unsigned> Ids(const CvlList* list) {
  std::vector<unsigned> ids;
  for (CvlListNode* n = CvlListFront(list); n; n = CvlListNext(list, n)) ids.push_back(CVL_LIST_ENTRY(n, Acked, node)->id);
  return ids;
}

TEST(CvlListTest, KeepsOrderAndUnlinksFromAnywhere) {
  Acked a{1, {}}, b{2, {}}, c{3, {}}, d{0, {}};
  CvlList list;
  CvlListConstruct(&list);
  EXPECT_TRUE(CvlListEmpty(&list));
  EXPECT_EQ(CvlListFront(&list), nullptr);
  CvlListPushBack(&list, &a.node);
  CvlListPushBack(&list, &b.node);
  CvlListPushBack(&list, &c.node);
  CvlListPushFront(&list, &d.node);
  EXPECT_EQ(Ids(&list), (std::vector<unsigned>{0, 1, 2, 3}));
  // Takes one from the middle and one from the front; the links around both must close up to leave
  // 1, 3.
  CvlListRemove(&list, &b.node);
  CvlListRemove(&list, &d.node);
  EXPECT_EQ(Ids(&list), (std::vector<unsigned>{1, 3}));
  EXPECT_EQ(CvlListSize(&list), 2u);
  EXPECT_EQ(CvlListBack(&list), &c.node);
  CvlListRemove(&list, &a.node);
  CvlListRemove(&list, &c.node);
  EXPECT_TRUE(CvlListEmpty(&list));
}

class CvlRingQueueTest : public KitAllocatorTest {};

TEST_F(CvlRingQueueTest, FirstInFirstOutAcrossWrapAndGrowth) {
  CvlRingQueue q;
  ASSERT_NE(CvlRingQueueConstruct(&q, 4, alloc_), nullptr);
  uintptr_t next = 1, expected = 1;
  // Keep the ring partly full so that growth happens with the front wrapped.
  for (int round = 0; round < 50; ++round) {
    // Three go in and two come out per round, so one more stays each time: the third round needs 2
    // + 3 = 5 places, more than the 4 at the start, and 50 are left at the end.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(CvlRingQueuePushBack(&q, reinterpret_cast<void*>(next++)));
    void* entry = nullptr;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(CvlRingQueueTakeFront(&q, &entry));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(entry), expected++);
    }
  }
  EXPECT_EQ(CvlRingQueueSize(&q), 50u);
  void* entry = nullptr;
  while (CvlRingQueueTakeFront(&q, &entry)) EXPECT_EQ(reinterpret_cast<uintptr_t>(entry), expected++);
  EXPECT_TRUE(CvlRingQueueEmpty(&q));
  // Both counters end at 151, so none of the 150 entries was lost.
  EXPECT_EQ(expected, next);
  CvlRingQueueDestruct(&q);
}

TEST_F(CvlRingQueueTest, FullQueueThatCannotGrowRefusesAndKeepsItsEntries) {
  CvlRingQueue q;
  ASSERT_NE(CvlRingQueueConstruct(&q, 2, alloc_), nullptr);
  int a = 0, b = 0, c = 0;
  ASSERT_TRUE(CvlRingQueuePushBack(&q, &a));
  ASSERT_TRUE(CvlRingQueuePushBack(&q, &b));
  CvlTestAllocatorFailAfter(alloc_, 0);
  EXPECT_FALSE(CvlRingQueuePushBack(&q, &c));
  CvlTestAllocatorNoFailure(alloc_);
  void* entry = nullptr;
  ASSERT_TRUE(CvlRingQueueTakeFront(&q, &entry));
  EXPECT_EQ(entry, &a);
  ASSERT_TRUE(CvlRingQueueTakeFront(&q, &entry));
  EXPECT_EQ(entry, &b);
  // Only a and b come out; the refused entry left no trace.
  EXPECT_FALSE(CvlRingQueueTakeFront(&q, &entry));
  CvlRingQueueDestruct(&q);
}

}  // namespace
