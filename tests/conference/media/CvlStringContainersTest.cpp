/*
 * Exercises the string-keyed callback map, the string set, feedback message lists and string pairs
 * through their C-style functions, all on the fixture's allocator alloc_. Records are constructed,
 * used and destructed by hand inside each test. The callbacks Yes and No both append what they
 * were given to the shared g_calls and differ only in their answer, which is how a test tells
 * which of them the map holds. The last test repeats storing calls while the fixture makes one
 * allocation after another fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conference/media/CvlCallbackMap.h"
#include "conference/media/CvlFeedbackMessage.h"
#include "conference/media/CvlStringPair.h"
#include "conference/media/CvlStringSet.h"
#include "conference/media/MediaAllocatorFixture.h"

namespace {

class CvlStringContainersTest : public MediaAllocatorTest {};

struct Call {
  std::string name;
  void* a1;
  void* a2;
  void* user;
  void* context;
};
// Shared by the tests of this process and not reset between them, so a test that counts or indexes
// the entries has to clear it first.
std::vector<Call> g_calls;

bool Yes(const char* name, void* a1, void* a2, void* user, void* context) {
  g_calls.push_back({name, a1, a2, user, context});
  return true;
}
bool No(const char* name, void* a1, void* a2, void* user, void* context) {
  g_calls.push_back({name, a1, a2, user, context});
  return false;
}

TEST_F(CvlStringContainersTest, CallbackMapAddsOnceReplacesRemovesAndInvokes) {
  CvlCallbackMap m;
  ASSERT_NE(CvlCallbackMapConstruct(&m, alloc_), nullptr);
  int user1 = 1, user2 = 2, ctx = 3, arg1 = 4, arg2 = 5;
  g_calls.clear();
  EXPECT_EQ(CvlCallbackMapAdd(&m, "showParameters", Yes, &user1), 0);
  // Add answers 1 for a name already present and keeps the first callback together with its user
  // pointer, so the Invoke below returns the true of Yes and records &user1.
  EXPECT_EQ(CvlCallbackMapAdd(&m, "showParameters", No, &user2), 1);
  EXPECT_TRUE(CvlCallbackMapInvoke(&m, "showParameters", &arg1, &arg2, &ctx)) << "the first callback stays";
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].name, "showParameters");
  EXPECT_EQ(g_calls[0].a1, &arg1);
  EXPECT_EQ(g_calls[0].a2, &arg2);
  EXPECT_EQ(g_calls[0].user, &user1);
  EXPECT_EQ(g_calls[0].context, &ctx);
  EXPECT_FALSE(CvlCallbackMapInvoke(&m, "unknown", nullptr, nullptr, nullptr));
  EXPECT_FALSE(CvlCallbackMapInvoke(&m, "SHOWPARAMETERS", nullptr, nullptr, nullptr)) << "names are exact";
  EXPECT_EQ(CvlCallbackMapReplace(&m, "showParameters", No, &user2), 0);
  EXPECT_FALSE(CvlCallbackMapInvoke(&m, "showParameters", nullptr, nullptr, nullptr));
  // Replace must swap the user pointer along with the callback; back() is the call just made.
  EXPECT_EQ(g_calls.back().user, &user2);
  // A name may be stored without a callback. Invoking it answers true, which sets it apart from an
  // unknown name, which answers false.
  EXPECT_EQ(CvlCallbackMapAdd(&m, "noCallback", nullptr, nullptr), 0);
  EXPECT_TRUE(CvlCallbackMapInvoke(&m, "noCallback", nullptr, nullptr, nullptr));
  EXPECT_EQ(CvlCallbackMapAdd(&m, "", Yes, nullptr), 0);

  CvlVector_CvlString names;
  CvlVector_CvlStringConstruct(&names, alloc_);
  // The list starts with a name the map holds too. AppendNames adds to what is there and drops no
  // duplicates, so "noCallback" is expected twice.
  ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(&names, "noCallback"));
  EXPECT_TRUE(CvlCallbackMapAppendNames(&m, &names));
  std::vector<std::string> got;
  for (const CvlString* s = names.begin; s != names.end; ++s) got.emplace_back(CvlStringCStr(s));
  // Sorting keeps the comparison independent of the order in which the map hands out its names.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"", "noCallback", "noCallback", "showParameters"}));

  EXPECT_EQ(CvlCallbackMapRemove(&m, "showParameters"), 0);
  EXPECT_FALSE(CvlCallbackMapInvoke(&m, "showParameters", nullptr, nullptr, nullptr));
  // Remove answers 0 whether or not the name was there, and Replace below adds a name that is
  // absent, so neither answer tells if an entry existed.
  EXPECT_EQ(CvlCallbackMapRemove(&m, "never there"), 0);
  EXPECT_EQ(CvlCallbackMapReplace(&m, "absent before", Yes, nullptr), 0);
  EXPECT_TRUE(CvlCallbackMapInvoke(&m, "absent before", nullptr, nullptr, nullptr));
  CvlVector_CvlStringDestruct(&names);
  CvlCallbackMapDestruct(&m);
}

TEST_F(CvlStringContainersTest, AppendNamesOfAnEmptyMapLeavesTheListAlone) {
  CvlCallbackMap m;
  ASSERT_NE(CvlCallbackMapConstruct(&m, alloc_), nullptr);
  CvlVector_CvlString names;
  CvlVector_CvlStringConstruct(&names, alloc_);
  ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(&names, "x"));
  EXPECT_TRUE(CvlCallbackMapAppendNames(&m, &names));
  EXPECT_EQ(CvlVector_CvlStringSize(&names), 1u);
  CvlVector_CvlStringDestruct(&names);
  CvlCallbackMapDestruct(&m);
}

TEST_F(CvlStringContainersTest, ManyEntriesSurviveTheMapGrowing) {
  CvlCallbackMap m;
  CvlStringSet s;
  ASSERT_NE(CvlCallbackMapConstruct(&m, alloc_), nullptr);
  ASSERT_NE(CvlStringSetConstruct(&s, alloc_), nullptr);
  // Odd numbers get Yes and even ones No, so "ext-7" must answer true and "ext-8" false; an entry
  // mixed up with its neighbour would give the wrong answer.
  for (int i = 0; i < 500; ++i) {
    const std::string name = "ext-" + std::to_string(i);
    ASSERT_EQ(CvlCallbackMapAdd(&m, name.c_str(), i % 2 ? Yes : No, nullptr), 0);
    ASSERT_EQ(CvlStringSetInsert(&s, name.c_str()), 0);
  }
  g_calls.clear();
  for (int i = 0; i < 500; ++i) {
    const std::string name = "ext-" + std::to_string(i);
    EXPECT_EQ(CvlCallbackMapInvoke(&m, name.c_str(), nullptr, nullptr, nullptr), i % 2 == 1);
    EXPECT_TRUE(CvlStringSetContains(&s, name.c_str()));
  }
  // An even name answers false just as a missing one would. Only this count shows that the 250
  // even names were found and their callback ran.
  EXPECT_EQ(g_calls.size(), 500u);
  CvlStringSetDestruct(&s);
  CvlCallbackMapDestruct(&m);
}

TEST_F(CvlStringContainersTest, StringSetAnswersMembership) {
  CvlStringSet s;
  ASSERT_NE(CvlStringSetConstruct(&s, alloc_), nullptr);
  EXPECT_EQ(CvlStringSetInsert(&s, "roster"), 0);
  EXPECT_EQ(CvlStringSetInsert(&s, "roster"), 1);
  EXPECT_EQ(CvlHashMapSize(&s.map), 1u) << "unchanged";
  EXPECT_TRUE(CvlStringSetContains(&s, "roster"));
  EXPECT_FALSE(CvlStringSetContains(&s, "Roster"));
  EXPECT_EQ(CvlStringSetReplace(&s, "roster"), 0);
  EXPECT_TRUE(CvlStringSetContains(&s, "roster"));
  EXPECT_EQ(CvlStringSetRemove(&s, "roster"), 0);
  EXPECT_FALSE(CvlStringSetContains(&s, "roster"));
  EXPECT_EQ(CvlStringSetRemove(&s, "roster"), 0);
  // A null name is stored as the empty string, so the lookup of "" finds it.
  EXPECT_EQ(CvlStringSetInsert(&s, nullptr), 0);
  EXPECT_TRUE(CvlStringSetContains(&s, ""));
  CvlStringSetDestruct(&s);
}

TEST_F(CvlStringContainersTest, FeedbackIntersectionKeepsAcceptedNamesInOrder) {
  // Constructs the list and leaves its destruction to the caller. The lambda returns nothing
  // because ASSERT macros need a void function. Each message is destructed right after the push,
  // as the list holds its own.
  auto build = [&](CvlVector_CvlFeedbackMessage* list, const std::vector<const char*>& names) {
    CvlVector_CvlFeedbackMessageConstruct(list, alloc_);
    for (const char* n : names) {
      CvlFeedbackMessage f;
      ASSERT_NE(CvlFeedbackMessageConstructCStr(&f, n, alloc_), nullptr);
      ASSERT_TRUE(CvlVector_CvlFeedbackMessagePushBack(list, &f));
      CvlFeedbackMessageDestruct(&f);
    }
  };
  // The rows show that case is ignored ("nack" matches "NACK"), that duplicates in the list all
  // stay, and that whole names are compared: "nack pli" is not kept by an accepted "nack".
  struct Row {
    std::vector<const char*> list, accepted, kept;
  } rows[] = {
      {{"nack", "ccm fir", "albr"}, {"NACK", "albr"}, {"nack", "albr"}},
      {{"nack", "nack", "abafb"}, {"nack"}, {"nack", "nack"}},
      {{"nack pli", "nack"}, {"nack"}, {"nack"}},
      {{"nack"}, {}, {}},
      {{}, {"nack"}, {}},
  };
  for (const Row& row : rows) {
    CvlVector_CvlFeedbackMessage list, accepted;
    build(&list, row.list);
    build(&accepted, row.accepted);
    // What goes are the entries of list that accepted does not name, so an empty accepted list
    // empties it.
    CvlFeedbackMessageListRemoveIf(&list, &accepted);
    std::vector<std::string> got, want(row.kept.begin(), row.kept.end());
    for (const CvlFeedbackMessage* f = list.begin; f != list.end; ++f) got.emplace_back(CvlFeedbackMessageGetNameCStr(f));
    EXPECT_EQ(got, want);
    CvlVector_CvlFeedbackMessageDestruct(&list);
    CvlVector_CvlFeedbackMessageDestruct(&accepted);
  }
}

TEST_F(CvlStringContainersTest, StringPairsOrderCompareAndLiveInUniqueLists) {
  CvlStringPair a, b, c, d;
  ASSERT_NE(CvlStringPairConstruct(&a, "client", "10.4", alloc_), nullptr);
  ASSERT_NE(CvlStringPairConstruct(&b, "client", "10.5", alloc_), nullptr);
  ASSERT_NE(CvlStringPairConstructDefault(&c, alloc_), nullptr);
  ASSERT_NE(CvlStringPairConstructFromStrings(&d, &a.name, &a.value, alloc_), nullptr);
  // With equal names the value decides, so a with "10.4" comes before b with "10.5". The default
  // pair c comes before a, and a and d are separate records with the same text, hence equal and
  // neither less.
  struct Row {
    const CvlStringPair* x;
    const CvlStringPair* y;
    bool less, equal;
  } rows[] = {{&a, &b, true, false}, {&b, &a, false, false}, {&c, &a, true, false}, {&a, &d, false, true}};
  for (const Row& row : rows) {
    EXPECT_EQ(CvlStringPairLess(row.x, row.y), row.less);
    EXPECT_EQ(CvlStringPairEqual(row.x, row.y), row.equal);
  }
  EXPECT_STREQ(CvlStringPairGetNameCStr(&c), "");
  // A null pair gives a null pointer, while a default pair gives an empty string.
  EXPECT_EQ(CvlStringPairGetNameCStr(nullptr), nullptr);
  EXPECT_EQ(CvlStringPairGetValueCStr(nullptr), nullptr);
  EXPECT_STREQ(CvlStringPairSetValueCStr(&c, "v"), "v");
  EXPECT_STREQ(CvlStringPairSetNameCStr(&c, ""), "");
  ASSERT_NE(CvlStringPairSetName(&c, &a.name), nullptr);
  EXPECT_STREQ(CvlStringPairGetNameCStr(&c), "client");
  ASSERT_NE(CvlStringPairSetValue(&c, &a.value), nullptr);
  EXPECT_TRUE(CvlStringPairEqual(&c, &a));

  CvlVector_CvlStringPair list;
  CvlVector_CvlStringPairConstruct(&list, alloc_);
  EXPECT_EQ(CvlVector_CvlStringPairGetAllocator(&list), alloc_);
  EXPECT_TRUE(CvlVector_CvlStringPairAddUnique(&list, &a));
  // d equals a, so it is not stored again, yet the answer is still true: true does not mean that
  // the list grew. Three calls leave two entries.
  EXPECT_TRUE(CvlVector_CvlStringPairAddUnique(&list, &d));
  EXPECT_TRUE(CvlVector_CvlStringPairAddUnique(&list, &b));
  EXPECT_EQ(CvlVector_CvlStringPairSize(&list), 2u);
  EXPECT_TRUE(CvlVector_CvlStringPairContains(&list, &b));
  // Removal goes by content, so passing d takes out the entry made from a. Removing a afterwards
  // finds nothing and still answers true, with the size left at 1.
  EXPECT_TRUE(CvlVector_CvlStringPairRemove(&list, &d));
  EXPECT_FALSE(CvlVector_CvlStringPairContains(&list, &a));
  EXPECT_TRUE(CvlVector_CvlStringPairRemove(&list, &a));
  EXPECT_EQ(CvlVector_CvlStringPairSize(&list), 1u);
  CvlVector_CvlStringPair other;
  CvlVector_CvlStringPairConstruct(&other, alloc_);
  ASSERT_TRUE(CvlVector_CvlStringPairPushBack(&other, &b));
  EXPECT_TRUE(CvlVector_CvlStringPairEqual(&list, &other));
  // Overwrites the stored element in place: other now holds the text of a while list still holds
  // that of b.
  ASSERT_NE(CvlStringPairAssign(other.begin, &a), nullptr);
  EXPECT_FALSE(CvlVector_CvlStringPairEqual(&list, &other));
  CvlVector_CvlStringPairDestruct(&other);
  CvlVector_CvlStringPairDestruct(&list);
  for (CvlStringPair* p : {&a, &b, &c, &d}) CvlStringPairDestruct(p);
}

TEST_F(CvlStringContainersTest, EveryStoringStepFailsCleanlyWhenMemoryRunsOut) {
  CvlStringPair pair;
  // Built before the failure runs, so its blocks belong to the live count that each run must
  // return to.
  ASSERT_NE(CvlStringPairConstruct(&pair, "client", "10.4", alloc_), nullptr);
  ForEveryFailureWithLive("pairs", [&] {
    CvlStringPair p, q;
    if (!CvlStringPairConstruct(&p, "name", "value", alloc_)) return false;
    if (!CvlStringPairConstructCopy(&q, &pair)) {
      // p is already complete when the copy fails, and its blocks would be counted as left over if
      // it were not released here.
      CvlStringPairDestruct(&p);
      return false;
    }
    CvlVector_CvlStringPair list;
    CvlVector_CvlStringPairConstruct(&list, alloc_);
    // The chain stops at the first failure. The three destructs below run either way, so the list
    // must be destructible even when nothing was added.
    const bool ok = CvlStringPairAssign(&p, &pair) && CvlVector_CvlStringPairAddUnique(&list, &q);
    CvlVector_CvlStringPairDestruct(&list);
    CvlStringPairDestruct(&p);
    CvlStringPairDestruct(&q);
    return ok;
  });
  ForEveryFailureWithLive("callback map", [&] {
    CvlCallbackMap m;
    if (!CvlCallbackMapConstruct(&m, alloc_)) return false;
    bool ok = CvlCallbackMapAdd(&m, "a", Yes, nullptr) == 0;
    if (ok) {
      // Yes and No answer differently, so after a failed replace a true from Invoke proves that
      // the old callback is still in place.
      const int replaced = CvlCallbackMapReplace(&m, "a", No, nullptr);
      ok = replaced == 0;
      // A failed replace keeps the old entry.
      if (!ok) { EXPECT_TRUE(CvlCallbackMapInvoke(&m, "a", nullptr, nullptr, nullptr)); }
    }
    CvlVector_CvlString names;
    CvlVector_CvlStringConstruct(&names, alloc_);
    ok = ok && CvlCallbackMapAppendNames(&m, &names);
    CvlVector_CvlStringDestruct(&names);
    CvlCallbackMapDestruct(&m);
    return ok;
  });
  ForEveryFailureWithLive("string set", [&] {
    CvlStringSet s;
    if (!CvlStringSetConstruct(&s, alloc_)) return false;
    // Insert of a new name and Replace of a present one both answer 0 on success, so another
    // answer from either counts as a failed step.
    const bool ok = CvlStringSetInsert(&s, "a") == 0 && CvlStringSetReplace(&s, "a") == 0;
    CvlStringSetDestruct(&s);
    return ok;
  });
  CvlStringPairDestruct(&pair);
}

}  // namespace
