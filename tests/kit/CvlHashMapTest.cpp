/*
 * Checks the hash map with number and string keys, as a map with unique keys and as a multimap.
 * Nodes, string keys and bucket tables come from the fixture's allocator, or the nodes from a
 * block pool, so that memory use can be counted and failures placed on a chosen allocation. The
 * tests look at lookup, growth, erasing during a walk, and the state after a failed insert. A map
 * must be destructed before the pool that holds its nodes.
 */
#include "platform/kit/CvlHashMap.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/KitAllocatorFixture.h"
#include "platform/kit/CvlBlockPool.h"

namespace {

class CvlHashMapTest : public KitAllocatorTest {};

// The map hands values back as the pointers it was given, so plain numbers can stand in for them
// as long as nobody dereferences one.
void* Value(uintptr_t n) { return reinterpret_cast<void*>(n); }

TEST_F(CvlHashMapTest, NumberMapInsertsWhenAbsentFindsAndErases) {
  CvlHashMap map;
  ASSERT_NE(CvlHashMapConstruct(&map, CVL_HASH_KEY_UINT32, false, 50, alloc_, nullptr), nullptr);
  // A bucket count that is asked for is taken as it is, not rounded; a count of 0 gives 16, as the
  // next test shows.
  EXPECT_EQ(map.bucketCount, 50u);
  bool inserted = false;
  CvlHashMapNode* node = CvlHashMapInsertUInt32(&map, 7, Value(70), &inserted);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(inserted);
  // A second insert of the key gives the node that is there, unchanged.
  EXPECT_EQ(CvlHashMapInsertUInt32(&map, 7, Value(71), &inserted), node);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(node->value, Value(70));
  EXPECT_EQ(CvlHashMapSize(&map), 1u);
  EXPECT_EQ(CvlHashMapFindUInt32(&map, 7), node);
  EXPECT_EQ(CvlHashMapFindUInt32(&map, 8), nullptr);
  // Erasing by key returns how many nodes went: 1 here, 0 for the repeat below, and 3 for a run of
  // equal keys in the multimap test.
  EXPECT_EQ(CvlHashMapEraseUInt32(&map, 7), 1u);
  EXPECT_EQ(CvlHashMapFindUInt32(&map, 7), nullptr);
  EXPECT_EQ(CvlHashMapEraseUInt32(&map, 7), 0u);
  CvlHashMapDestruct(&map);
}

TEST_F(CvlHashMapTest, ManyKeysSurviveGrowthAndWalkSeesEachOnce) {
  CvlHashMap map;
  ASSERT_NE(CvlHashMapConstruct(&map, CVL_HASH_KEY_UINT32, false, 0, alloc_, nullptr), nullptr);
  EXPECT_EQ(map.bucketCount, 16u);
  for (uint32_t id = 1; id <= 1000; ++id) ASSERT_NE(CvlHashMapInsertUInt32(&map, id, Value(id * 2), nullptr), nullptr);
  EXPECT_GT(map.bucketCount, 16u);
  for (uint32_t id = 1; id <= 1000; ++id) {
    CvlHashMapNode* node = CvlHashMapFindUInt32(&map, id);
    ASSERT_NE(node, nullptr) << id;
    EXPECT_EQ(node->value, Value(id * 2));
  }
  // Walk, erasing the odd ids as it goes.
  std::set<uint32_t> seen;
  // A lambda that captures nothing converts to the plain function pointer the walk takes, so its
  // state has to travel through the user pointer.
  struct Walk {
    std::set<uint32_t>* seen;
  } walk{&seen};
  CvlHashMapWalk(
      &map,
      [](CvlHashMap* m, CvlHashMapNode* node, void* user) {
        // The key is read first, because the node is gone once it has been erased.
        static_cast<Walk*>(user)->seen->insert(node->keyUInt32);
        // A callback may erase the node it was given. The walk still reaches all 1000 ids, and the
        // 500 even ones stay.
        if (node->keyUInt32 % 2) CvlHashMapErase(m, node);
        return true;
      },
      &walk);
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(CvlHashMapSize(&map), 500u);
  EXPECT_EQ(CvlHashMapFindUInt32(&map, 3), nullptr);
  EXPECT_NE(CvlHashMapFindUInt32(&map, 4), nullptr);
  CvlHashMapDestruct(&map);
}

TEST_F(CvlHashMapTest, StringMultimapKeepsEqualKeysTogether) {
  CvlHashMap map;
  ASSERT_NE(CvlHashMapConstruct(&map, CVL_HASH_KEY_STRING, true, 0, alloc_, nullptr), nullptr);
  // Binary keys with a NUL inside are keys like any other.
  const std::string keys[] = {"conf", std::string("k\0ey", 4), "conf", "other", "conf", std::string("k\0ey", 4)};
  uintptr_t n = 0;
  for (const auto& k : keys) {
    CvlString key;
    CvlStringConstructBytes(&key, k.data(), k.size(), alloc_);
    bool inserted = false;
    ASSERT_NE(CvlHashMapInsertString(&map, &key, Value(++n), &inserted), nullptr);
    // In a multimap an equal key is added as a further node, so each of the six inserts reports
    // true.
    EXPECT_TRUE(inserted);
    // The key's own storage ends here while the map is still searched for it later, so the map
    // must hold a copy.
    CvlStringDestruct(&key);
  }
  // Grow the table under the run of equal keys.
  for (int i = 0; i < 100; ++i) ASSERT_NE(CvlHashMapInsertCStr(&map, std::to_string(i).c_str(), nullptr, nullptr), nullptr);
  CvlString conf;
  CvlStringConstructCStr(&conf, "conf", alloc_);
  CvlHashMapNode* first = nullptr;
  ASSERT_EQ(CvlHashMapEqualRangeString(&map, &conf, &first), 3u);
  std::vector<uintptr_t> values;
  // The nodes of one key are neighbours, so following next for the returned count visits just that
  // key. "conf" was inserted first, third and fifth, and the values 1, 3, 5 show that growth kept
  // this order.
  for (size_t i = 0; i < 3; ++i, first = first->next) values.push_back(reinterpret_cast<uintptr_t>(first->value));
  EXPECT_EQ(values, (std::vector<uintptr_t>{1, 3, 5}));
  EXPECT_EQ(CvlHashMapEraseString(&map, &conf), 3u);
  EXPECT_EQ(CvlHashMapFindString(&map, &conf), nullptr);
  EXPECT_NE(CvlHashMapFindCStr(&map, "other"), nullptr);
  EXPECT_EQ(CvlHashMapFindCStr(&map, "k"), nullptr);  // not the key cut at its NUL
  CvlStringDestruct(&conf);
  CvlHashMapDestruct(&map);
}

TEST_F(CvlHashMapTest, NodesFromABlockPool) {
  CvlBlockPool pool;
  CvlHashMap map;
  ASSERT_NE(CvlHashMapConstruct(&map, CVL_HASH_KEY_UINT32, false, 50, alloc_, nullptr), nullptr);
  // The node size is asked of a constructed map, so one is built just for this question and
  // destructed again before the real one takes its place.
  ASSERT_NE(CvlBlockPoolConstruct(&pool, CvlHashMapNodeSize(&map), 146, alloc_), nullptr);
  CvlHashMapDestruct(&map);
  ASSERT_NE(CvlHashMapConstruct(&map, CVL_HASH_KEY_UINT32, false, 50, alloc_, CvlBlockPoolAllocator(&pool)), nullptr);
  for (uint32_t id = 0; id < 200; ++id) ASSERT_NE(CvlHashMapInsertUInt32(&map, id, nullptr, nullptr), nullptr);
  EXPECT_EQ(CvlBlockPoolLiveBlocks(&pool), 200u);
  // 200 nodes at 146 per page need a second page.
  EXPECT_EQ(CvlBlockPoolPages(&pool), 2u);
  CvlHashMapEraseUInt32(&map, 5);
  EXPECT_EQ(CvlBlockPoolLiveBlocks(&pool), 199u);
  // Destructing the map gives its 199 remaining nodes back to the pool, so the pool must still
  // exist here.
  CvlHashMapDestruct(&map);
  EXPECT_EQ(CvlBlockPoolLiveBlocks(&pool), 0u);
  CvlBlockPoolDestruct(&pool);
}

TEST_F(CvlHashMapTest, FailedInsertLeavesTheMapAsItWas) {
  // Failure of the node or of its string key: NULL, nothing added, nothing leaked.
  for (long k = 1; k <= 2; ++k) {
    CvlHashMap map;
    ASSERT_NE(CvlHashMapConstruct(&map, CVL_HASH_KEY_STRING, false, 0, alloc_, nullptr), nullptr);
    ASSERT_NE(CvlHashMapInsertCStr(&map, "kept", nullptr, nullptr), nullptr);
    // The countdown starts after "kept" is in, so k counts the allocations of the next insert
    // alone.
    CvlTestAllocatorFailAt(alloc_, k);
    // Starting from true shows that a failed insert writes false and does not leave the flag
    // untouched.
    bool inserted = true;
    EXPECT_EQ(CvlHashMapInsertCStr(&map, "new key", nullptr, &inserted), nullptr) << k;
    EXPECT_FALSE(inserted);
    CvlTestAllocatorNoFailure(alloc_);
    EXPECT_EQ(CvlHashMapSize(&map), 1u);
    EXPECT_EQ(CvlHashMapFindCStr(&map, "new key"), nullptr);
    CvlHashMapDestruct(&map);
  }
  // A table that cannot grow keeps working with the buckets it has.
  CvlHashMap map;
  ASSERT_NE(CvlHashMapConstruct(&map, CVL_HASH_KEY_UINT32, false, 2, alloc_, nullptr), nullptr);
  // Four keys on two buckets do not make the table grow, as the unchanged count below shows; the
  // fifth insert is the one that tries.
  for (uint32_t id = 0; id < 4; ++id) ASSERT_NE(CvlHashMapInsertUInt32(&map, id, nullptr, nullptr), nullptr);
  CvlTestAllocatorFailAt(alloc_, 2);  // the node comes, the bigger table does not
  ASSERT_NE(CvlHashMapInsertUInt32(&map, 4, nullptr, nullptr), nullptr);
  CvlTestAllocatorNoFailure(alloc_);
  EXPECT_EQ(map.bucketCount, 2u);
  for (uint32_t id = 0; id < 5; ++id) EXPECT_NE(CvlHashMapFindUInt32(&map, id), nullptr);
  CvlHashMapDestruct(&map);
}

}  // namespace
