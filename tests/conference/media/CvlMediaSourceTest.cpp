/*
 * Checks media sources from single values up to whole lists: type texts, construction, equality,
 * copying, list comparison, sorting by id and behaviour when allocation fails. Most list tests
 * follow one path: Build makes a list from plain ids, the function under test runs, and Ids turns
 * the result back into numbers to compare with the expected ones. Sources and lists own storage,
 * so the tests pair each successful construct with a destruct.
 */
#include "conference/media/CvlMediaSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "conference/media/SourceOrders.h"
#include "conference/media/MediaAllocatorFixture.h"

namespace {

class CvlMediaSourceTest : public MediaAllocatorTest {
 protected:
  // Constructs the list itself, so it must be handed raw storage or a destructed list, and the
  // caller destructs it afterwards. Each source is destructed right after the push, so the list
  // has to hold its own copy. A failed ASSERT returns from this helper alone, not from the calling
  // test.
  void Build(CvlVector_CvlMediaSource* list, const std::vector<uint32_t>& ids, const char* name = "camera") {
    CvlVector_CvlMediaSourceConstruct(list, alloc_);
    for (uint32_t id : ids) {
      CvlMediaSource s;
      ASSERT_NE(CvlMediaSourceConstruct(&s, CVL_MEDIA_TYPE_VIDEO, id, alloc_), nullptr);
      ASSERT_NE(CvlStringAssignCStr(&s.name, name), nullptr);
      ASSERT_TRUE(CvlVector_CvlMediaSourcePushBack(list, &s));
      CvlMediaSourceDestruct(&s);
    }
  }
  // Keeps the list's order and any duplicates, so comparing the result also checks order and
  // count.
  static std::vector<uint32_t> Ids(const CvlVector_CvlMediaSource* list) {
    std::vector<uint32_t> ids;
    for (const CvlMediaSource* s = list->begin; s != list->end; ++s) ids.push_back(s->id);
    return ids;
  }
};

// Letter case is ignored but the whole text must match: "vid" is too short, "videos" too long, and
// "message " fails on its trailing space. All of these give 5, the unknown type.
TEST(CvlMediaTypeTest, TextsBothWays) {
  struct Row {
    const char* text;
    uint32_t type;
  } rows[] = {{"video", 0},   {"AUDIO", 1}, {"Application", 2}, {"text", 3},  {"message", 4}, {"MESSAGE", 4},
              {"", 5},        {"vid", 5},   {"videos", 5},      {"vídeo", 5}, {"message ", 5}};
  for (const Row& row : rows) EXPECT_EQ(CvlMediaTypeFromString(row.text), row.type) << row.text;
  EXPECT_EQ(CvlMediaTypeFromString(nullptr), CVL_MEDIA_TYPE_UNKNOWN);
  const char* texts[] = {"video", "audio", "application", "text", "message"};
  for (uint32_t t = 0; t < 5; ++t) EXPECT_STREQ(CvlMediaTypeToString(t), texts[t]);
  // 5 is the unknown type itself; the larger values check that numbers outside the known range
  // also give a text.
  for (uint32_t t : {5u, 6u, 0x7FFFFFFFu, 0xFFFFFFFFu}) EXPECT_STREQ(CvlMediaTypeToString(t), "unknown") << t;
}

TEST_F(CvlMediaSourceTest, ConstructGivesAnEmptyDisabledSource) {
  CvlMediaSource s;
  ASSERT_NE(CvlMediaSourceConstruct(&s, CVL_MEDIA_TYPE_AUDIO, 7, alloc_), nullptr);
  EXPECT_EQ(s.id, 7u);
  EXPECT_EQ(s.mediaType, 1u);
  EXPECT_FALSE(s.hasSecondaryId);
  EXPECT_EQ(s.secondaryId, 0u);
  EXPECT_FALSE(s.enabled);
  EXPECT_STREQ(CvlStringCStr(&s.name), "");
  EXPECT_STREQ(CvlStringCStr(&s.label), "");
  EXPECT_EQ(CvlVector_CvlPropertySize(&s.properties), 0u);
  CvlMediaSourceDestruct(&s);
}

// Each row changes a fresh pair that starts out equal, so the verdict rests on that one change.
TEST_F(CvlMediaSourceTest, EqualityCountsTheSecondaryIdOnlyWhenPresent) {
  struct Row {
    const char* what;
    std::function<void(CvlMediaSource* a, CvlMediaSource* b)> change;
    bool equal;
  } rows[] = {
      {"secondary ids differ, both absent", [](CvlMediaSource* a, CvlMediaSource* b) { a->secondaryId = 3, b->secondaryId = 9; }, true},
      {"secondary ids differ, both present",
       [](CvlMediaSource* a, CvlMediaSource* b) {
         a->secondaryId = 3;
         b->secondaryId = 9;
         a->hasSecondaryId = b->hasSecondaryId = true;
       },
       false},
      {"secondary ids equal, both present",
       [](CvlMediaSource* a, CvlMediaSource* b) {
         // The ids are given a value as well as the flag, so the row shows that two present,
         // matching ids compare equal.
         a->secondaryId = b->secondaryId = 9;
         a->hasSecondaryId = b->hasSecondaryId = true;
       },
       true},
      {"only one has a secondary id", [](CvlMediaSource*, CvlMediaSource* b) { b->hasSecondaryId = true; }, false},
      {"name", [](CvlMediaSource*, CvlMediaSource* b) { CvlStringAssignCStr(&b->name, "other"); }, false},
      {"label", [](CvlMediaSource*, CvlMediaSource* b) { CvlStringAssignCStr(&b->label, "x"); }, false},
      {"enabled", [](CvlMediaSource*, CvlMediaSource* b) { b->enabled = true; }, false},
      {"media type", [](CvlMediaSource*, CvlMediaSource* b) { b->mediaType = 1; }, false},
      {"id", [](CvlMediaSource*, CvlMediaSource* b) { b->id = 2; }, false},
      {"allocator", [](CvlMediaSource*, CvlMediaSource* b) { b->allocator = CvlAllocatorDefault(); }, true},
      {"a property",
       [&](CvlMediaSource*, CvlMediaSource* b) {
         // The property is destructed after the push, so the source has to keep its own copy for
         // the comparison that follows.
         CvlProperty p;
         CvlPropertyConstructCStr(&p, "res", "720p", alloc_);
         CvlVector_CvlPropertyPushBack(&b->properties, &p);
         CvlPropertyDestruct(&p);
       },
       false},
  };
  for (const Row& row : rows) {
    CvlMediaSource a, b;
    ASSERT_NE(CvlMediaSourceConstruct(&a, 0, 1, alloc_), nullptr);
    ASSERT_NE(CvlMediaSourceConstruct(&b, 0, 1, alloc_), nullptr);
    row.change(&a, &b);
    EXPECT_EQ(CvlMediaSourceEqual(&a, &b), row.equal) << row.what;
    // Asked both ways round, because many rows change b alone and a one-sided check could miss the
    // difference in one direction.
    EXPECT_EQ(CvlMediaSourceEqual(&b, &a), row.equal) << row.what;
    CvlMediaSourceDestruct(&a);
    CvlMediaSourceDestruct(&b);
  }
}

TEST_F(CvlMediaSourceTest, CopyAssignAndSwapCarryEveryField) {
  CvlMediaSource a, b, copy;
  ASSERT_NE(CvlMediaSourceConstruct(&a, CVL_MEDIA_TYPE_VIDEO, 1, alloc_), nullptr);
  // Built with a null allocator, which stands for the default one, so b and a start with different
  // allocators.
  ASSERT_NE(CvlMediaSourceConstruct(&b, CVL_MEDIA_TYPE_AUDIO, 2, nullptr), nullptr);
  CvlStringAssignCStr(&a.name, "Integrated camera");
  CvlStringAssignCStr(&a.label, "main");
  a.hasSecondaryId = true;
  a.secondaryId = 77;
  a.enabled = true;
  ASSERT_NE(CvlMediaSourceConstructCopy(&copy, &a), nullptr);
  EXPECT_TRUE(CvlMediaSourceEqual(&copy, &a));
  EXPECT_EQ(copy.allocator, alloc_);
  ASSERT_NE(CvlMediaSourceAssign(&b, &a), nullptr);
  EXPECT_TRUE(CvlMediaSourceEqual(&b, &a));
  // Assignment takes over the source's allocator along with its fields; b began with the default
  // one.
  EXPECT_EQ(b.allocator, alloc_);
  CvlMediaSource c;
  ASSERT_NE(CvlMediaSourceConstruct(&c, CVL_MEDIA_TYPE_TEXT, 3, nullptr), nullptr);
  CvlMediaSourceSwap(&copy, &c);
  EXPECT_EQ(copy.id, 3u);
  EXPECT_EQ(c.id, 1u);
  EXPECT_STREQ(CvlStringCStr(&c.name), "Integrated camera");
  EXPECT_EQ(c.allocator, alloc_);
  // The allocators change places with the contents, so each source still frees its storage through
  // the allocator it came from.
  EXPECT_EQ(copy.allocator, CvlAllocatorDefault());
  for (CvlMediaSource* s : {&a, &b, &copy, &c}) CvlMediaSourceDestruct(s);
}

// The lists a and b differ in name but count as equal. Order and length still matter: {1, 3, 2}
// and the shorter {1, 2} both differ from {1, 2, 3}.
TEST_F(CvlMediaSourceTest, ListEqualityComparesIdsOnly) {
  CvlVector_CvlMediaSource a, b, c, d;
  Build(&a, {1, 2, 3}, "camera");
  Build(&b, {1, 2, 3}, "screen");
  Build(&c, {1, 3, 2});
  Build(&d, {1, 2});
  EXPECT_TRUE(CvlVector_CvlMediaSourceEqual(&a, &b));
  EXPECT_FALSE(CvlVector_CvlMediaSourceEqual(&a, &c));
  EXPECT_FALSE(CvlVector_CvlMediaSourceEqual(&a, &d));
  for (auto* l : {&a, &b, &c, &d}) CvlVector_CvlMediaSourceDestruct(l);
}

// In the first row, old {1, 2, 3} meets new {2, 4} with 2 renamed: 1 and 3 have no partner and are
// removed, 2 is changed, 4 is added. Duplicates pair one to one, so old {5, 5, 5} against new {5,
// 6} uses up one 5 and reports two as removed. An unchanged pair appears in no result, and results
// come in ascending id order even for unsorted input.
TEST_F(CvlMediaSourceTest, CompareSortsIntoRemovedChangedAndAdded) {
  struct Row {
    const char* what;
    std::vector<uint32_t> oldIds, newIds, changedIds;  // changedIds: given another name in new
    std::vector<uint32_t> removed, changed, added;
  } rows[] = {
      {"the stated example", {1, 2, 3}, {2, 4}, {2}, {1, 3}, {2}, {4}},
      {"unsorted input", {3, 1, 2}, {4, 2}, {}, {1, 3}, {}, {4}},
      {"duplicate ids pair up in turn", {5, 5, 5}, {5, 6}, {}, {5, 5}, {}, {6}},
      {"the extreme ids", {0, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0}, {0}, {}, {0}, {}},
      {"empty old", {}, {1, 2}, {}, {}, {}, {1, 2}},
      {"empty new", {1, 2}, {}, {}, {1, 2}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CvlVector_CvlMediaSource oldList, newList, removed, changed, added;
    Build(&oldList, row.oldIds, "old");
    Build(&newList, row.newIds, "old");
    // Both lists are built with the name "old", so a pair differs just where this loop renames the
    // new side.
    for (CvlMediaSource* s = newList.begin; s != newList.end; ++s) {
      if (std::count(row.changedIds.begin(), row.changedIds.end(), s->id)) CvlStringAssignCStr(&s->name, "new");
    }
    // The entry with id 100 is there beforehand to show that results are added behind existing
    // content.
    Build(&removed, {100});
    Build(&changed, {});
    Build(&added, {});
    ASSERT_TRUE(CvlMediaSourceListCompare(&oldList, &newList, &removed, &changed, &added));
    std::vector<uint32_t> expectRemoved{100};
    expectRemoved.insert(expectRemoved.end(), row.removed.begin(), row.removed.end());
    EXPECT_EQ(Ids(&removed), expectRemoved) << "appended to";
    EXPECT_EQ(Ids(&changed), row.changed);
    EXPECT_EQ(Ids(&added), row.added);
    for (const CvlMediaSource* s = changed.begin; s != changed.end; ++s) {
      // A changed pair is reported through its old source, so the name must still be the one from
      // before the renaming.
      EXPECT_STREQ(CvlStringCStr(&s->name), "old") << "the old version";
    }
    for (auto* l : {&oldList, &newList, &removed, &changed, &added}) CvlVector_CvlMediaSourceDestruct(l);
  }
}

// Sources as peers send them: an unknown type text, no name, duplicate and
// extreme ids. They copy, sort and compare like any other, and the type
// reads back as "unknown".
TEST_F(CvlMediaSourceTest, OddPeerSourcesCopySortAndCompare) {
  CvlVector_CvlMediaSource oldList, newList, removed, changed, added;
  // Sorted, old is 0, 0, 4, 0xFFFFFFFF and new is 0, 0xFFFFFFFF. One 0 and the largest id find
  // partners, which leaves the second 0 and the 4 as removed.
  Build(&oldList, {0xFFFFFFFFu, 0, 0, 4}, "");
  Build(&newList, {0, 0xFFFFFFFFu}, "");
  // Build makes video sources, so this gives each pair a different type and turns both into
  // changed ones.
  for (CvlMediaSource* s = newList.begin; s != newList.end; ++s) s->mediaType = CvlMediaTypeFromString("vid");
  EXPECT_STREQ(CvlMediaTypeToString(newList.begin->mediaType), "unknown");
  for (auto* l : {&removed, &changed, &added}) Build(l, {});
  ASSERT_TRUE(CvlMediaSourceListCompare(&oldList, &newList, &removed, &changed, &added));
  EXPECT_EQ(Ids(&removed), (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(Ids(&changed), (std::vector<uint32_t>{0, 0xFFFFFFFFu})) << "the type differs";
  EXPECT_EQ(Ids(&added), std::vector<uint32_t>{});
  CvlVector_CvlMediaSource copy;
  ASSERT_NE(CvlVector_CvlMediaSourceConstructCopy(&copy, &newList), nullptr);
  EXPECT_EQ(copy.begin->mediaType, static_cast<uint32_t>(CVL_MEDIA_TYPE_UNKNOWN));
  CvlMediaSourceListSortById(oldList.begin, oldList.end);
  EXPECT_EQ(Ids(&oldList), (std::vector<uint32_t>{0, 0, 4, 0xFFFFFFFFu}));
  for (auto* l : {&oldList, &newList, &removed, &changed, &added, &copy}) CvlVector_CvlMediaSourceDestruct(l);
}

// A null new list is a case of its own: the three 9s are dropped, removed becomes the old list in
// its given order 3, 1 without sorting, and changed and added keep what they held.
TEST_F(CvlMediaSourceTest, CompareWithoutANewListReplacesRemovedByTheOld) {
  CvlVector_CvlMediaSource oldList, removed, changed, added;
  Build(&oldList, {3, 1});
  Build(&removed, {9, 9, 9});
  Build(&changed, {8});
  Build(&added, {7});
  ASSERT_TRUE(CvlMediaSourceListCompare(&oldList, nullptr, &removed, &changed, &added));
  EXPECT_EQ(Ids(&removed), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(Ids(&changed), std::vector<uint32_t>{8});
  EXPECT_EQ(Ids(&added), std::vector<uint32_t>{7});
  for (auto* l : {&oldList, &removed, &changed, &added}) CvlVector_CvlMediaSourceDestruct(l);
}

// Peer-supplied lists in orders built to defeat a simple quicksort: the
// result is sorted, nothing is lost, and the recursion stays within
// 2·log2(n).
TEST_F(CvlMediaSourceTest, SortStaysSortedAndShallowOnHostileOrders) {
  const size_t n = 10000;
  for (const auto& order : media_test::SourceOrders(n)) {
    SCOPED_TRACE(order.name);
    CvlVector_CvlMediaSource list;
    Build(&list, order.ids);
    // Names tell the entries apart, so a lost or doubled one shows.
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NE(CvlStringAssignCStr(&list.begin[i].name, std::to_string(i).c_str()), nullptr);
    }
    const size_t depth = CvlMediaSourceListSortByIdDepth(list.begin, list.end);
    // For 10000 entries, 2·log2(n) is about 26.6, and the cast cuts it to a limit of 26.
    EXPECT_LE(depth, static_cast<size_t>(2 * std::log2(static_cast<double>(n))));
    std::vector<uint32_t> expect = order.ids;
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(Ids(&list), expect);
    // Each name is the entry's index before sorting. Marking it as seen catches doubled entries,
    // and since the id check above fixes the count at n, no repeats also means none is missing.
    std::vector<bool> seen(n, false);
    for (const CvlMediaSource* s = list.begin; s != list.end; ++s) {
      const size_t was = std::stoul(CvlStringCStr(&s->name));
      ASSERT_LT(was, n);
      EXPECT_FALSE(seen[was]);
      seen[was] = true;
      EXPECT_EQ(s->id, order.ids[was]) << "the id travels with its source";
    }
    CvlVector_CvlMediaSourceDestruct(&list);
  }
}

// Covers ranges with little or nothing to partition: empty, one entry, a swapped pair, equal ids,
// and three entries with a duplicate.
TEST_F(CvlMediaSourceTest, SortHandlesTinyRanges) {
  for (const std::vector<uint32_t>& ids : std::vector<std::vector<uint32_t>>{{}, {5}, {2, 1}, {1, 1}, {3, 0, 3}}) {
    CvlVector_CvlMediaSource list;
    Build(&list, ids);
    CvlMediaSourceListSortById(list.begin, list.end);
    std::vector<uint32_t> expect = ids;
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(Ids(&list), expect);
    CvlVector_CvlMediaSourceDestruct(&list);
  }
}

// Each body returns false as soon as a storing step reports failure and true when all went
// through. It must destruct whatever it managed to construct on both paths. The sources carry a
// name, a label and a property, so copying one involves several pieces of storage.
TEST_F(CvlMediaSourceTest, EveryStoringStepFailsCleanlyWhenMemoryRunsOut) {
  CvlMediaSource full;
  ASSERT_NE(CvlMediaSourceConstruct(&full, 0, 4, alloc_), nullptr);
  CvlStringAssignCStr(&full.name, "camera");
  CvlStringAssignCStr(&full.label, "label");
  CvlProperty p;
  CvlPropertyConstructCStr(&p, "res", "720p", alloc_);
  CvlVector_CvlPropertyPushBack(&full.properties, &p);
  CvlPropertyDestruct(&p);
  CvlVector_CvlMediaSource oldList, newList;
  CvlVector_CvlMediaSourceConstruct(&oldList, alloc_);
  CvlVector_CvlMediaSourceConstruct(&newList, alloc_);
  for (uint32_t id : {3u, 1u, 2u}) {
    // One source serves as the template for both lists; changing its id between pushes works
    // because each push stores a copy.
    full.id = id;
    ASSERT_TRUE(CvlVector_CvlMediaSourcePushBack(&oldList, &full));
  }
  for (uint32_t id : {4u, 2u}) {
    full.id = id;
    // Enabling id 2 in the new list alone makes it the changed pair; 1 and 3 are then removed and
    // 4 is added.
    full.enabled = id == 2;
    ASSERT_TRUE(CvlVector_CvlMediaSourcePushBack(&newList, &full));
  }

  ForEveryFailureWithLive("copy and assign", [&] {
    CvlMediaSource s;
    // A failed copy construct leaves nothing to destruct, so the body can return at once.
    if (!CvlMediaSourceConstructCopy(&s, &full)) return false;
    CvlMediaSource t;
    CvlMediaSourceConstruct(&t, 1, 1, alloc_);
    // The outcome is kept in a variable so that both sources are destructed before it is returned.
    const bool ok = CvlMediaSourceAssign(&t, &full) != nullptr;
    CvlMediaSourceDestruct(&t);
    CvlMediaSourceDestruct(&s);
    return ok;
  });
  ForEveryFailureWithLive("compare", [&] {
    CvlVector_CvlMediaSource removed, changed, added;
    for (auto* l : {&removed, &changed, &added}) CvlVector_CvlMediaSourceConstruct(l, alloc_);
    bool ok = CvlMediaSourceListCompare(&oldList, &newList, &removed, &changed, &added);
    if (ok) {
      EXPECT_EQ(Ids(&removed), (std::vector<uint32_t>{1, 3}));
      EXPECT_EQ(Ids(&changed), std::vector<uint32_t>{2});
      EXPECT_EQ(Ids(&added), std::vector<uint32_t>{4});
    }
    // Runs just when the first comparison succeeded, and takes the path without a new list, so its
    // allocations are put through failures too.
    ok = ok && CvlMediaSourceListCompare(&oldList, nullptr, &removed, &changed, &added);
    // The three results are destructed whatever the outcome, since a failed comparison may already
    // have stored some entries.
    for (auto* l : {&removed, &changed, &added}) CvlVector_CvlMediaSourceDestruct(l);
    return ok;
  });
  CvlVector_CvlMediaSourceDestruct(&oldList);
  CvlVector_CvlMediaSourceDestruct(&newList);
  CvlMediaSourceDestruct(&full);
}

}  // namespace
