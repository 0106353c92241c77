/*
 * Exercises the kit's generated list type, mainly with strings and once with numbers: growth,
 * comparison, editing, swapping, running out of memory and broken preconditions. Lists are filled
 * to an exact capacity first, because capacity decides whether an operation works in place or
 * moves to new storage. Entries are copied in, so the lists and the test each destroy what they
 * own. The assertion tests swap in a handler that throws, which lets one process go through
 * several broken calls.
 */
#include "platform/kit/CvlVector.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/KitAllocatorFixture.h"
#include "platform/kit/CvlAssert.h"
#include "platform/kit/CvlStringVector.h"
#include "platform/kit/CvlUInt32.h"

namespace {

// Shared by BuildList, which fills a list with these texts, and Unchanged, which checks that they
// are still there.
const std::vector<std::string> kBefore = {"alpha", "beta", "gamma"};

// A full list of kBefore on the allocator; false when memory ran out.
bool BuildList(CvlVector_CvlString* v, CvlAllocator* a) {
  CvlVector_CvlStringConstruct(v, a);
  // Reserving exactly 3 leaves no spare room, so the operation under test has to allocate.
  if (!CvlVector_CvlStringReserve(v, 3)) return false;
  for (const auto& t : kBefore)
    if (!CvlVector_CvlStringPushBackCStr(v, t.c_str())) return false;
  return true;
}

// Compares texts rather than storage. It also serves to show that another list has become a full
// copy of kBefore.
bool Unchanged(const CvlVector_CvlString* v) {
  std::vector<std::string> texts;
  for (const CvlString* s = v->begin; s != v->end; ++s) texts.emplace_back(CvlStringCStr(s));
  return texts == kBefore;
}

class CvlVectorTest : public KitAllocatorTest {
 protected:
  // A list of strings with exactly the given texts and capacity.
  void Make(CvlVector_CvlString* v, const std::vector<std::string>& texts, size_t capacity) {
    CvlVector_CvlStringConstruct(v, alloc_);
    // Without this the pushes would grow the list by doubling, and three entries would end at
    // capacity 4 instead of 3.
    ASSERT_TRUE(CvlVector_CvlStringReserve(v, capacity));
    for (const auto& t : texts) ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(v, t.c_str()));
    // The growth numbers in the tests hold only when the starting capacity is exact.
    ASSERT_EQ(CvlVector_CvlStringCapacity(v), capacity);
  }
  static std::vector<std::string> Texts(const CvlVector_CvlString* v) {
    std::vector<std::string> out;
    for (const CvlString* s = v->begin; s != v->end; ++s) out.emplace_back(CvlStringCStr(s));
    return out;
  }
  // The caller owns the returned string and has to destroy it, also after inserting it into a
  // list.
  CvlString Str(const char* text) {
    CvlString s;
    CvlStringConstructCStr(&s, text, alloc_);
    return s;
  }
};

TEST_F(CvlVectorTest, GrowthRules) {
  CvlVector_CvlString v;
  // PushBack on an empty list allocates room for 2, then doubles.
  CvlVector_CvlStringConstruct(&v, alloc_);
  std::vector<size_t> capacities;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(&v, "x"));
    capacities.push_back(CvlVector_CvlStringCapacity(&v));
  }
  // Pushes 1 and 2 fit in the first 2 slots, push 3 doubles to 4, and push 5 doubles to 8.
  EXPECT_EQ(capacities, (std::vector<size_t>{2, 2, 4, 4, 8}));
  CvlVector_CvlStringDestruct(&v);

  // Insert at the end of a full list of 3 grows its storage to 6.
  Make(&v, {"a", "b", "c"}, 3);
  // Used by all the insertions of d below. It outlives the lists it is copied into and is
  // destroyed at the end of the test.
  CvlString d = Str("d");
  ASSERT_NE(CvlVector_CvlStringInsert(&v, v.end, &d), nullptr);
  EXPECT_EQ(CvlVector_CvlStringCapacity(&v), 6u);
  EXPECT_EQ(Texts(&v), (std::vector<std::string>{"a", "b", "c", "d"}));
  CvlVector_CvlStringDestruct(&v);

  // InsertN of 5 into a full list of 3 grows it to 8.
  Make(&v, {"a", "b", "c"}, 3);
  // Twice the capacity is 6, but 3 + 5 entries need 8, so the larger number is taken.
  ASSERT_TRUE(CvlVector_CvlStringInsertN(&v, v.begin + 1, 5, &d));
  EXPECT_EQ(CvlVector_CvlStringCapacity(&v), 8u);
  EXPECT_EQ(Texts(&v), (std::vector<std::string>{"a", "d", "d", "d", "d", "d", "b", "c"}));
  CvlVector_CvlStringDestruct(&v);

  // InsertN of 1 into a full list of 3: twice the capacity beats count + n.
  Make(&v, {"a", "b", "c"}, 3);
  // Here 3 + 1 is 4 and twice the capacity is 6, so 6 is taken.
  ASSERT_TRUE(CvlVector_CvlStringInsertN(&v, v.begin, 1, &d));
  EXPECT_EQ(CvlVector_CvlStringCapacity(&v), 6u);
  CvlVector_CvlStringDestruct(&v);

  // Into a list without storage: Insert takes 2, InsertN twice n.
  CvlVector_CvlStringConstruct(&v, alloc_);
  ASSERT_NE(CvlVector_CvlStringInsert(&v, v.end, &d), nullptr);
  EXPECT_EQ(CvlVector_CvlStringCapacity(&v), 2u);
  CvlVector_CvlStringDestruct(&v);
  CvlVector_CvlStringConstruct(&v, alloc_);
  // With no capacity to double, 3 entries get room for 6.
  ASSERT_TRUE(CvlVector_CvlStringInsertN(&v, v.end, 3, &d));
  EXPECT_EQ(CvlVector_CvlStringCapacity(&v), 6u);
  CvlVector_CvlStringDestruct(&v);

  // Inserting into a list with room keeps its storage.
  Make(&v, {"a", "c"}, 4);
  CvlString* storage = v.begin;
  CvlString b = Str("b");
  // The returned pointer is the place of the new entry. It equals v.begin + 1 even when read after
  // the call because the storage did not move.
  EXPECT_EQ(CvlVector_CvlStringInsert(&v, v.begin + 1, &b), v.begin + 1);
  EXPECT_EQ(v.begin, storage);
  EXPECT_EQ(Texts(&v), (std::vector<std::string>{"a", "b", "c"}));
  CvlVector_CvlStringDestruct(&v);
  CvlStringDestruct(&b);
  CvlStringDestruct(&d);
}

TEST_F(CvlVectorTest, EqualComparesEntriesNotStorage) {
  // Same texts in separately allocated strings: a byte comparison of the
  // records would see different data pointers.
  CvlVector_CvlString a, b;
  Make(&a, {"PCMU", "H264"}, 2);
  // The capacities differ on purpose, 2 against 4, since spare room must not count in a
  // comparison.
  Make(&b, {"PCMU", "H264"}, 4);
  EXPECT_TRUE(CvlVector_CvlStringEqual(&a, &b));
  // One entry more in b, with the first two still equal, tests the difference in size.
  CvlString other = Str("H264-SVC");
  ASSERT_TRUE(CvlVector_CvlStringPushBack(&b, &other));
  EXPECT_FALSE(CvlVector_CvlStringEqual(&a, &b));
  // Brings b back to two entries, so that the next comparison can fail only on the text of the
  // second.
  CvlVector_CvlStringErase(&b, b.begin + 2);
  CvlStringAssignCStr(&b.begin[1], "H263");
  EXPECT_FALSE(CvlVector_CvlStringEqual(&a, &b));
  CvlVector_CvlStringDestruct(&a);
  CvlVector_CvlStringDestruct(&b);
  CvlStringDestruct(&other);
}

TEST_F(CvlVectorTest, EraseInsertRangeResizeAndAssign) {
  CvlVector_CvlString v, w;
  Make(&v, {"a", "b", "c", "d", "e"}, 5);
  EXPECT_EQ(CvlVector_CvlStringErase(&v, v.begin + 1), v.begin + 1);
  EXPECT_EQ(Texts(&v), (std::vector<std::string>{"a", "c", "d", "e"}));
  // The end is exclusive: positions 1 and 2, c and d, go and e stays. The result points at the
  // entry that followed the range.
  EXPECT_EQ(CvlVector_CvlStringEraseRange(&v, v.begin + 1, v.begin + 3), v.begin + 1);
  EXPECT_EQ(Texts(&v), (std::vector<std::string>{"a", "e"}));
  // An empty range at the end is valid and changes nothing.
  CvlVector_CvlStringEraseRange(&v, v.end, v.end);
  EXPECT_EQ(Texts(&v), (std::vector<std::string>{"a", "e"}));

  Make(&w, {"x", "y"}, 2);
  ASSERT_TRUE(CvlVector_CvlStringInsertRange(&v, v.begin + 1, w.begin, w.end));
  EXPECT_EQ(Texts(&v), (std::vector<std::string>{"a", "x", "y", "e"}));
  ASSERT_TRUE(CvlVector_CvlStringInsertRange(&v, v.begin, w.begin, w.begin));  // nothing to do

  CvlString z = Str("z");
  // Growing from 4 to 6 appends two copies of z.
  ASSERT_TRUE(CvlVector_CvlStringResize(&v, 6, &z));
  EXPECT_EQ(Texts(&v), (std::vector<std::string>{"a", "x", "y", "e", "z", "z"}));
  // Shrinking drops entries from the end and does not use the filler.
  ASSERT_TRUE(CvlVector_CvlStringResize(&v, 2, &z));
  EXPECT_EQ(Texts(&v), (std::vector<std::string>{"a", "x"}));

  ASSERT_NE(CvlVector_CvlStringAssign(&w, &v), nullptr);  // same size: assigned in place
  EXPECT_TRUE(CvlVector_CvlStringEqual(&w, &v));
  // Brings v to 4 entries while w has room for 2, which forces the second assignment to
  // reallocate.
  ASSERT_TRUE(CvlVector_CvlStringPushBack(&v, &z));
  ASSERT_TRUE(CvlVector_CvlStringPushBack(&v, &z));
  ASSERT_NE(CvlVector_CvlStringAssign(&w, &v), nullptr);  // too small: reallocated
  EXPECT_EQ(Texts(&w), (std::vector<std::string>{"a", "x", "z", "z"}));
  CvlVector_CvlStringClear(&v);
  // Assigning an empty list empties the target.
  ASSERT_NE(CvlVector_CvlStringAssign(&w, &v), nullptr);
  EXPECT_EQ(CvlVector_CvlStringSize(&w), 0u);
  // An index past the end gives null and raises no assertion, unlike a bad position passed to
  // Erase.
  EXPECT_EQ(CvlVector_CvlStringAt(&w, 0), nullptr);
  CvlVector_CvlStringDestruct(&v);
  CvlVector_CvlStringDestruct(&w);
  CvlStringDestruct(&z);
}

// The source of each call lies inside the list being changed, so its text must survive both a move
// to new storage and a shift of entries within it. Reading the source after either would insert
// the wrong text or use freed memory.
TEST_F(CvlVectorTest, EntriesOfTheListItselfCanBeAddedWhileItGrows) {
  CvlVector_CvlString v;
  Make(&v, {"first", "second"}, 2);
  ASSERT_TRUE(CvlVector_CvlStringPushBack(&v, v.begin));  // full: storage moves
  // Three entries in room for 4, so the entries shift in place and the source at position 2 moves
  // to 3 during the call. The list becomes first, first, second, first.
  ASSERT_NE(CvlVector_CvlStringInsert(&v, v.begin, v.begin + 2), nullptr);
  // Needs 6 slots where there are 4, so the storage moves while the last entry is being copied
  // twice.
  ASSERT_TRUE(CvlVector_CvlStringInsertN(&v, v.begin + 1, 2, v.end - 1));
  // Copies the last two entries, second and first, to the front. All 8 entries fit the 8 slots, so
  // the source range itself is pushed back by the insertion.
  ASSERT_TRUE(CvlVector_CvlStringInsertRange(&v, v.begin, v.begin + 4, v.end));
  EXPECT_EQ(Texts(&v),
            (std::vector<std::string>{"second", "first", "first", "first", "first", "first", "second", "first"}));
  CvlVector_CvlStringDestruct(&v);
}

TEST_F(CvlVectorTest, SwapExchangesOrCopiesAcrossAllocators) {
  CvlVector_CvlString a, b;
  Make(&a, {"a1", "a2"}, 2);
  Make(&b, {"b1"}, 1);
  // Both lists share one allocator here, so their storage can change hands.
  ASSERT_TRUE(CvlVector_CvlStringSwap(&a, &b));
  EXPECT_EQ(Texts(&a), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(Texts(&b), (std::vector<std::string>{"a1", "a2"}));

  CvlAllocator* other = CvlTestAllocatorCreate();
  CvlVector_CvlString c;
  CvlVector_CvlStringConstruct(&c, other);
  ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(&c, "c1"));
  // Each list has to free its storage through its own allocator, so the entries are copied across
  // and the allocators stay where they are.
  ASSERT_TRUE(CvlVector_CvlStringSwap(&a, &c));
  EXPECT_EQ(a.allocator, alloc_);
  EXPECT_EQ(c.allocator, other);
  EXPECT_EQ(Texts(&a), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(Texts(&c), (std::vector<std::string>{"b1"}));
  // Failing storage leaves both as they were.
  CvlTestAllocatorFailAfter(other, 0);
  EXPECT_FALSE(CvlVector_CvlStringSwap(&a, &c));
  EXPECT_EQ(Texts(&a), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(Texts(&c), (std::vector<std::string>{"b1"}));
  CvlTestAllocatorNoFailure(other);
  CvlVector_CvlStringDestruct(&a);
  CvlVector_CvlStringDestruct(&b);
  CvlVector_CvlStringDestruct(&c);
  // Read after c is destroyed and before the allocator is, when no block may be left.
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(other), 0);
  EXPECT_EQ(CvlTestAllocatorBadFrees(other), 0);
  CvlTestAllocatorDestroy(other);
}

TEST_F(CvlVectorTest, EveryGrowingOperationFailsCleanlyAtEachAllocation) {
  // Each step builds its lists on the allocator, runs one operation and
  // destroys everything; a failure must leave the list as it was.
  struct Row {
    const char* what;
    // A plain function pointer, so the steps cannot capture the fixture. They get the allocator as
    // an argument and use the free functions BuildList and Unchanged.
    bool (*step)(CvlAllocator*);
  };
  const Row rows[] = {
      {"ConstructN",
       [](CvlAllocator* a) {
         CvlString s;
         if (!CvlStringConstructCStr(&s, "value", a)) return false;
         CvlVector_CvlString v;
         const bool ok = CvlVector_CvlStringConstructN(&v, 4, &s, a) != nullptr;
         // A list whose constructor failed is not destroyed here, so the constructor itself has to
         // release the entries it had already copied. The same holds for ConstructCopy and
         // ConstructRange.
         if (ok) CvlVector_CvlStringDestruct(&v);
         CvlStringDestruct(&s);
         return ok;
       }},
      {"ConstructCopy",
       [](CvlAllocator* a) {
         CvlVector_CvlString v, copy;
         bool ok = BuildList(&v, a);
         if (ok) {
           ok = CvlVector_CvlStringConstructCopy(&copy, &v) != nullptr;
           if (ok) CvlVector_CvlStringDestruct(&copy);
         }
         // BuildList constructs the list before it can fail, so destroying it is right in both
         // cases.
         CvlVector_CvlStringDestruct(&v);
         return ok;
       }},
      {"ConstructRange",
       [](CvlAllocator* a) {
         CvlVector_CvlString v, copy;
         bool ok = BuildList(&v, a);
         if (ok) {
           ok = CvlVector_CvlStringConstructRange(&copy, v.begin, v.end, a) != nullptr;
           if (ok) CvlVector_CvlStringDestruct(&copy);
         }
         CvlVector_CvlStringDestruct(&v);
         return ok;
       }},
      {"PushBackIntoFullList",
       [](CvlAllocator* a) {
         CvlVector_CvlString v;
         bool ok = BuildList(&v, a);
         if (ok) {
           // The fourth entry needs larger storage as well as a copied text, and a failure in
           // either must leave the three old entries.
           ok = CvlVector_CvlStringPushBackCStr(&v, "delta");
           if (!ok) {
             EXPECT_TRUE(Unchanged(&v));
           }
         }
         CvlVector_CvlStringDestruct(&v);
         return ok;
       }},
      {"InsertNInTheMiddle",
       [](CvlAllocator* a) {
         CvlVector_CvlString v;
         CvlString s;
         // The string is built only when the list was, and it is destroyed only inside the branch
         // below, so it is never destroyed unconstructed.
         bool ok = BuildList(&v, a) && CvlStringConstructCStr(&s, "inserted", a);
         if (ok) {
           ok = CvlVector_CvlStringInsertN(&v, v.begin + 1, 3, &s);
           if (!ok) {
             EXPECT_TRUE(Unchanged(&v));
           }
           CvlStringDestruct(&s);
         }
         CvlVector_CvlStringDestruct(&v);
         return ok;
       }},
      {"InsertRangeFromItself",
       [](CvlAllocator* a) {
         CvlVector_CvlString v;
         bool ok = BuildList(&v, a);
         if (ok) {
           // Inserts beta and gamma in front of alpha. The source lies in the storage being
           // replaced, so the old entries must stay intact until the new ones are complete.
           ok = CvlVector_CvlStringInsertRange(&v, v.begin, v.begin + 1, v.end);
           if (!ok) {
             EXPECT_TRUE(Unchanged(&v));
           }
         }
         CvlVector_CvlStringDestruct(&v);
         return ok;
       }},
      {"AssignIntoSmallerList",
       [](CvlAllocator* a) {
         CvlVector_CvlString v, w;
         bool ok = BuildList(&v, a);
         // Constructed even when BuildList failed, because both lists are destroyed at the end on
         // every path.
         CvlVector_CvlStringConstruct(&w, a);
         if (ok) ok = CvlVector_CvlStringPushBackCStr(&w, "only");
         if (ok) {
           ok = CvlVector_CvlStringAssign(&w, &v) != nullptr;
           if (ok) {
             // On w this means that the assignment replaced only with all three entries of v.
             EXPECT_TRUE(Unchanged(&w));
           }
         }
         CvlVector_CvlStringDestruct(&v);
         CvlVector_CvlStringDestruct(&w);
         return ok;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The step returns true only when everything in it succeeded, which tells the loop a failed
    // run from a complete one.
    ForEveryFailure([&] { return row.step(alloc_); });
  }
}

TEST_F(CvlVectorTest, NumberListsUseTheSameRules) {
  CvlVector_CvlUInt32 v;
  CvlVector_CvlUInt32Construct(&v, alloc_);
  for (CvlUInt32 i = 0; i < 100; ++i) ASSERT_TRUE(CvlVector_CvlUInt32PushBack(&v, &i));
  // Doubling from 2 gives 64 and then 128, the first capacity that holds 100 entries.
  EXPECT_EQ(CvlVector_CvlUInt32Capacity(&v), 128u);
  EXPECT_EQ(*CvlVector_CvlUInt32At(&v, 99), 99u);
  CvlVector_CvlUInt32 w;
  ASSERT_NE(CvlVector_CvlUInt32ConstructCopy(&w, &v), nullptr);
  EXPECT_TRUE(CvlVector_CvlUInt32Equal(&v, &w));
  CvlVector_CvlUInt32Destruct(&v);
  CvlVector_CvlUInt32Destruct(&w);
}

// The assertion reports: the exact condition text, the operation's name and
// the unit, and the process stops.
struct Report {
  std::string condition, function, unit;
};
struct Reported : std::runtime_error {
  // The base class is initialised first and copies the condition, so moving r into the member
  // afterwards is in order.
  explicit Reported(Report r) : std::runtime_error(r.condition), report(std::move(r)) {}
  Report report;
};
// Throwing leaves the failing operation at once and brings the report back to Catch. The last
// argument is not compared.
void ThrowingHandler(const char* condition, const char* function, const char* unit, int) {
  throw Reported(Report{condition, function, unit});
}

class CvlVectorAssertTest : public CvlVectorTest {
 protected:
  void SetUp() override { CvlAssertSetHandler(ThrowingHandler); }
  // Takes the throwing handler out before the base class cleans up.
  void TearDown() override {
    CvlAssertSetHandler(nullptr);
    CvlVectorTest::TearDown();
  }
  // Without a report the test is marked as failed and an empty Report is returned, so the caller
  // goes on to the next row.
  template <typename Call>
  Report Catch(Call call) {
    try {
      call();
    } catch (const Reported& r) {
      return r.report;
    }
    ADD_FAILURE() << "no assertion report";
    return {};
  }
};

// Each call breaks one requirement and must stop before it touches the list. Erase needs an
// existing entry and refuses v.end, while Insert and InsertN accept v.end as a position and refuse
// only what lies outside.
TEST_F(CvlVectorAssertTest, BrokenRequirementsReportTheirConditionText) {
  CvlVector_CvlString v;
  Make(&v, {"a", "b"}, 2);
  CvlString s = Str("s");
  struct Row {
    // std::function, because these calls capture v and s, which a plain function pointer could
    // not.
    std::function<void()> call;
    const char* condition;
    const char* function;
  };
  const Row rows[] = {
      {[&] { CvlVector_CvlStringErase(&v, v.end); }, "(pos >= x->begin) && (pos < x->end)",
       "CvlVector_CvlStringErase"},
      {[&] { CvlVector_CvlStringInsert(&v, v.end + 1, &s); }, "(pos >= x->begin) && (pos <= x->end)",
       "CvlVector_CvlStringInsert"},
      {[&] { CvlVector_CvlStringInsertN(&v, v.begin - 1, 1, &s); }, "(pos >= x->begin) && (pos <= x->end)",
       "CvlVector_CvlStringInsertN"},
      {[&] { CvlVector_CvlStringInsertRange(&v, v.begin, v.end, v.begin); }, "first <= last",
       "CvlVector_CvlStringInsertRange"},
      {[&] {
         CvlVector_CvlString w;
         // The reversed range is refused before w holds anything, so w is not destroyed.
         CvlVector_CvlStringConstructRange(&w, v.end, v.begin, nullptr);
       },
       "first <= last", "CvlVector_CvlStringConstructRange"},
      {[&] { CvlVector_CvlStringEraseRange(&v, v.end, v.begin); }, "first <= last",
       "CvlVector_CvlStringEraseRange"},
      {[&] { CvlVector_CvlStringEraseRange(&v, v.begin, v.end + 1); },
       "(first >= x->begin) && (first <= x->end) && (last >= x->begin) && (last <= x->end)",
       "CvlVector_CvlStringEraseRange"},
  };
  for (const Row& row : rows) {
    const Report r = Catch(row.call);
    EXPECT_EQ(r.condition, row.condition);
    EXPECT_EQ(r.function, row.function);
    // The unit is the name of the entry type, the same for each function of this list.
    EXPECT_EQ(r.unit, "CvlString");
  }
  // After all the refused calls the list still has its two entries.
  EXPECT_EQ(Texts(&v), (std::vector<std::string>{"a", "b"}));
  CvlVector_CvlStringDestruct(&v);
  CvlStringDestruct(&s);
}

}  // namespace
