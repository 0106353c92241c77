/*
 * Exercises the media format record and its lists: construction, copying, comparison, search,
 * removal and diffing. The fixture's tests build their records mostly on its allocator, and
 * whatever was constructed has to be released by a matching Destruct call, since nothing happens
 * at scope exit. Two kinds of name matching run through the tests: finds want the exact text,
 * removals ignore case. Later tests arm the allocator to fail at a chosen allocation and check
 * what the caller is left with. The death tests at the end pass bad positions and null parts and
 * match the assertion text.
 */
#include "conference/media/CvlMedia.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conference/media/MediaAllocatorFixture.h"
#include "conference/media/MediaModelBuilders.h"

namespace {

using media_test::Format;
using media_test::MakeMedia;
using media_test::MakeMediaList;
using media_test::Names;

// Adds nothing to its base. It gives the tests a suite name of their own, while alloc_ comes from
// the base fixture.
class CvlMediaTest : public MediaAllocatorTest {};

// The channel count starts at 1 but the clock rate at 0, so a caller that needs a rate must set
// it. Since apt is 0 both by default and for a real link to payload type 0, hasApt is what tells
// the two apart.
TEST_F(CvlMediaTest, ConstructGivesTheStatedDefaults) {
  CvlMedia m;
  ASSERT_NE(CvlMediaConstruct(&m, 96, "H264-SVC", alloc_), nullptr);
  EXPECT_EQ(CvlMediaGetPayloadType(&m), 96u);
  EXPECT_STREQ(CvlStringCStr(&m.name), "H264-SVC");
  EXPECT_EQ(m.clockRate, 0u);
  EXPECT_EQ(m.channels, 1u);
  EXPECT_EQ(m.apt, 0u);
  EXPECT_FALSE(m.hasApt);
  EXPECT_FALSE(m.hasBindings);
  EXPECT_EQ(CvlVector_CvlUInt32Size(&m.bindings), 0u);
  EXPECT_EQ(CvlVector_CvlFeedbackMessageSize(&m.feedbackMessages), 0u);
  EXPECT_EQ(CvlVector_CvlPropertySize(&m.properties), 0u);
  EXPECT_EQ(m.allocator, alloc_);
  CvlMediaDestruct(&m);
}

// RFC 4588's example: "a=rtpmap:97 rtx/90000" with "a=fmtp:97 apt=96"
// repairs payload type 96; RFC 5109's FEC stream is "ulpfec" at the clock
// rate of the media it protects.
TEST_F(CvlMediaTest, CompanionsCarryTheirNameRateAndAssociatedPayloadType) {
  CvlMedia rtx, fec;
  // The arguments are the entry's own payload type, the clock rate and then the type it repairs.
  // Swapping 97 and 96 would still compile, so the checks below pin each field.
  ASSERT_NE(CvlMediaConstructRtx(&rtx, 97, 90000, 96, alloc_), nullptr);
  ASSERT_NE(CvlMediaConstructUlpFec(&fec, 99, 90000, alloc_), nullptr);
  EXPECT_STREQ(CvlStringCStr(&rtx.name), "rtx");
  EXPECT_EQ(rtx.payloadType, 97u);
  EXPECT_EQ(rtx.clockRate, 90000u);
  EXPECT_EQ(rtx.apt, 96u);
  EXPECT_TRUE(rtx.hasApt);
  EXPECT_STREQ(CvlStringCStr(&fec.name), "ulpfec");
  EXPECT_EQ(fec.payloadType, 99u);
  EXPECT_EQ(fec.clockRate, 90000u);
  EXPECT_FALSE(fec.hasApt);

  // The list is constructed only after the records, and a plain video entry goes in first, so the
  // finds below have to pass over an entry that is neither kind.
  CvlVector_CvlMedia list;
  CvlVector_CvlMediaConstruct(&list, alloc_);
  CvlMedia video;
  ASSERT_TRUE(MakeMedia(&video, 96, "MP4V-ES", 90000, 1, alloc_));
  ASSERT_TRUE(CvlVector_CvlMediaPushBack(&list, &video));
  ASSERT_TRUE(CvlVector_CvlMediaPushBack(&list, &rtx));
  ASSERT_TRUE(CvlVector_CvlMediaPushBack(&list, &fec));

  // The lookup key is the repaired payload type, not the rtx entry's own. So 96 finds the entry,
  // while 97, its own type, finds nothing. 99 belongs to the FEC entry, which has no apt, and 0
  // checks that its unset apt is not taken for a match.
  struct Row {
    uint32_t payloadType;
    bool found;
  } rows[] = {{96, true}, {97, false}, {99, false}, {0, false}};
  for (const Row& row : rows) {
    CvlMedia out;
    const bool found = CvlMediaListFindRtx(&list, row.payloadType, &out);
    EXPECT_EQ(found, row.found) << "apt " << row.payloadType;
    if (found) {
      EXPECT_EQ(out.payloadType, 97u);
      EXPECT_EQ(out.apt, 96u);
      // The find constructs a copy into out, which the caller then owns. On a miss out is still
      // raw memory, so destructing it outside this branch would read indeterminate fields.
      CvlMediaDestruct(&out);
    }
  }
  CvlMedia out;
  ASSERT_TRUE(CvlMediaListFindUlpFec(&list, &out));
  EXPECT_EQ(out.payloadType, 99u);
  CvlMediaDestruct(&out);
  // With a null output the find only answers whether an entry exists. No copy is made, so there is
  // nothing to destruct.
  EXPECT_TRUE(CvlMediaListFindUlpFec(&list, nullptr));

  // Pushing copied the records, so the originals and the list are released separately and in
  // either order.
  CvlMediaDestruct(&video);
  CvlMediaDestruct(&rtx);
  CvlMediaDestruct(&fec);
  CvlVector_CvlMediaDestruct(&list);
}

TEST_F(CvlMediaTest, AnRtxEntryWithoutAssociatedPayloadTypeIsNeverFound) {
  CvlVector_CvlMedia list;
  ASSERT_TRUE(MakeMediaList(&list, {{"rtx", 90000, 1}}, alloc_));
  // The entry's apt is 0 but unflagged, so even a search for 0 must miss. A find that compared
  // only the number would wrongly pair such an entry with payload type 0.
  for (uint32_t pt : {0u, 96u, 127u}) EXPECT_FALSE(CvlMediaListFindRtx(&list, pt, nullptr)) << pt;
  list.begin->hasApt = true;  // apt is 0
  EXPECT_TRUE(CvlMediaListFindRtx(&list, 0, nullptr));
  CvlVector_CvlMediaDestruct(&list);
}

TEST_F(CvlMediaTest, FindsTakeTheFirstExactMatch) {
  CvlVector_CvlMedia list;
  // The clock rates 1 to 4 serve as labels that show which entry was found. Rate 2 means that
  // "ULPFEC" was passed over for its case and that the first "ulpfec" won over the one with rate
  // 3.
  ASSERT_TRUE(MakeMediaList(&list, {{"ULPFEC", 1, 1}, {"ulpfec", 2, 1}, {"ulpfec", 3, 1}, {"RTX", 4, 1}}, alloc_));
  // The last entry gets a complete link to 96, so that only the spelling of its name can make the
  // find below miss.
  list.begin[3].hasApt = true;
  list.begin[3].apt = 96;
  CvlMedia out;
  ASSERT_TRUE(CvlMediaListFindUlpFec(&list, &out));
  EXPECT_EQ(out.clockRate, 2u);
  CvlMediaDestruct(&out);
  EXPECT_FALSE(CvlMediaListFindRtx(&list, 96, nullptr)) << "RTX in capitals is not rtx";
  CvlVector_CvlMediaDestruct(&list);
}

TEST_F(CvlMediaTest, RemovalsIgnoreCaseAndKeepTheOrderOfTheRest) {
  // The first two rows share one list and differ in the function called: rtxOnly keeps "ULPFEC",
  // the other removal takes it too. "rtxx" and "ulp" show that a name must match in full and not
  // just by its beginning, and the empty name and the empty list must pass through unharmed.
  struct Row {
    std::vector<Format> formats;
    bool rtxOnly;
    std::vector<std::string> left;
  } rows[] = {
      {{{"H264-SVC", 90000, 1}, {"ULPFEC", 90000, 1}, {"rtx", 90000, 1}, {"Rtx", 90000, 1}, {"red", 90000, 1}},
       false,
       {"H264-SVC", "red"}},
      {{{"H264-SVC", 90000, 1}, {"ULPFEC", 90000, 1}, {"rtx", 90000, 1}, {"Rtx", 90000, 1}, {"red", 90000, 1}},
       true,
       {"H264-SVC", "ULPFEC", "red"}},
      {{{"rtx", 1, 1}, {"RTX", 1, 1}, {"ulpfec", 1, 1}}, false, {}},
      {{{"rtxx", 1, 1}, {"ulp", 1, 1}, {"", 1, 1}}, false, {"rtxx", "ulp", ""}},
      {{}, false, {}},
  };
  for (const Row& row : rows) {
    CvlVector_CvlMedia list;
    ASSERT_TRUE(MakeMediaList(&list, row.formats, alloc_));
    // Ties the two matching rules together: in the five-entry list the exact find misses "ULPFEC",
    // although the removal below takes it out. The size test leaves out the shorter lists, one of
    // which holds a lower-case "ulpfec" that the find does see.
    if (!row.rtxOnly) { EXPECT_FALSE(CvlMediaListFindUlpFec(&list, nullptr) && row.formats.size() == 5); }
    if (row.rtxOnly) {
      CvlMediaListRemoveRtx(&list);
    } else {
      CvlMediaListRemoveFecAndRtx(&list);
    }
    EXPECT_EQ(Names(&list), row.left);
    CvlVector_CvlMediaDestruct(&list);
  }
}

TEST_F(CvlMediaTest, PayloadEqualityOrderAndHashUseNameRateAndChannels) {
  // The name outranks the rate: "PCM" at 48000 sorts before "PCMU" at 8000. Case counts as well,
  // and "PCMU" comes before "pcmu" because capitals have the lower character codes. The first row
  // has payload types 0 and 8 and is still equal, so the type takes no part.
  struct Row {
    Format a;
    uint32_t ptA;
    Format b;
    uint32_t ptB;
    bool equal;
    bool aLess;
    bool bLess;
  } rows[] = {
      {{"PCMU", 8000, 1}, 0, {"PCMU", 8000, 1}, 8, true, false, false},
      {{"opus", 48000, 2}, 111, {"opus", 48000, 1}, 111, false, false, true},
      {{"PCMU", 8000, 1}, 0, {"PCMU", 16000, 1}, 0, false, true, false},
      {{"PCM", 48000, 1}, 0, {"PCMU", 8000, 1}, 0, false, true, false},
      {{"pcmu", 8000, 1}, 0, {"PCMU", 8000, 1}, 0, false, false, true},
      {{"", 0, 1}, 0, {"", 0, 1}, 0, true, false, false},
  };
  for (const Row& row : rows) {
    CvlMedia a, b;
    ASSERT_TRUE(MakeMedia(&a, row.ptA, row.a.name, row.a.clockRate, row.a.channels, alloc_));
    ASSERT_TRUE(MakeMedia(&b, row.ptB, row.b.name, row.b.clockRate, row.b.channels, alloc_));
    const std::string what = std::string(row.a.name) + " vs " + row.b.name;
    EXPECT_EQ(CvlMediaPayloadEqual(&a, &b), row.equal) << what;
    // Testing both directions shows a strict order: equal payloads are less in neither, unequal
    // ones in exactly one. Sorting or keyed lookup with this function relies on that.
    EXPECT_EQ(CvlMediaPayloadLess(&a, &b), row.aLess) << what;
    EXPECT_EQ(CvlMediaPayloadLess(&b, &a), row.bLess) << what;
    // Equal payloads must hash alike, or a hash lookup would miss them. Nothing is asked of
    // unequal ones, since different payloads may share a hash.
    if (row.equal) { EXPECT_EQ(CvlMediaPayloadHash(&a), CvlMediaPayloadHash(&b)) << what; }
    CvlMediaDestruct(&a);
    CvlMediaDestruct(&b);
  }
}

TEST_F(CvlMediaTest, HashIsTheNameHashPlusRateAndChannels) {
  CvlMedia m;
  // The huge rate makes the sum wrap. The name gives 97 * 33 + 98 = 3299, adding 0xFFFFFFFF takes
  // one away modulo 2^32, and the 2 channels bring the result to 3300.
  ASSERT_TRUE(MakeMedia(&m, 0, "ab", 0xFFFFFFFFu, 2, alloc_));
  // ('a' * 33 + 'b') + 0xFFFFFFFF + 2, modulo 2^32.
  EXPECT_EQ(CvlMediaPayloadHash(&m), static_cast<uint32_t>(97u * 33u + 98u + 1u));
  CvlMediaDestruct(&m);
}

TEST_F(CvlMediaTest, HasBindingNeedsTheFlag) {
  CvlMedia m;
  ASSERT_NE(CvlMediaConstruct(&m, 96, "H264", alloc_), nullptr);
  const CvlUInt32 value = 7;
  // Pushing straight into the vector leaves hasBindings unset, so the value is stored but not yet
  // reported. Code that fills bindings by hand has to set the flag too.
  ASSERT_TRUE(CvlVector_CvlUInt32PushBack(&m.bindings, &value));
  EXPECT_FALSE(CvlMediaHasBinding(&m, 7));
  m.hasBindings = true;
  EXPECT_TRUE(CvlMediaHasBinding(&m, 7));
  // With the flag set the value must still be in the vector; the flag alone does not make every
  // binding match.
  EXPECT_FALSE(CvlMediaHasBinding(&m, 8));
  CvlMediaDestruct(&m);
}

TEST_F(CvlMediaTest, ListDiffSortsEntriesIntoRemovedKeptAndAdded) {
  CvlVector_CvlMedia a, b, added, removed, kept;
  // PCMU stands second in a and first in b, so a diff that compared entries by position would
  // report it as removed and added instead of kept.
  ASSERT_TRUE(MakeMediaList(&a, {{"H264", 90000, 1}, {"PCMU", 8000, 1}}, alloc_));
  ASSERT_TRUE(MakeMediaList(&b, {{"PCMU", 8000, 1}, {"opus", 48000, 2}}, alloc_));
  // This output starts with an entry in it, to show that the diff adds to its outputs and does not
  // clear them. A caller that reuses a list must empty it first.
  ASSERT_TRUE(MakeMediaList(&added, {{"earlier", 1, 1}}, alloc_));
  CvlVector_CvlMediaConstruct(&removed, alloc_);
  CvlVector_CvlMediaConstruct(&kept, alloc_);
  CvlMediaListDiff(&a, &b, &added, &removed, &kept);
  EXPECT_EQ(Names(&removed), std::vector<std::string>{"H264"});
  EXPECT_EQ(Names(&kept), std::vector<std::string>{"PCMU"});
  // Both lists hold an equal PCMU payload, so the name cannot tell whose entry was copied. The
  // payload type can, as equality ignores it.
  EXPECT_EQ(kept.begin->payloadType, 97u) << "A's entry is kept";
  EXPECT_EQ(Names(&added), (std::vector<std::string>{"earlier", "opus"})) << "outputs are appended to";

  // Absent outputs receive nothing and the others still do.
  CvlVector_CvlMediaClear(&removed);
  CvlMediaListDiff(&a, &b, nullptr, &removed, nullptr);
  EXPECT_EQ(Names(&removed), std::vector<std::string>{"H264"});
  for (auto* list : {&a, &b, &added, &removed, &kept}) CvlVector_CvlMediaDestruct(list);
}

TEST_F(CvlMediaTest, ListEqualityIsPayloadEqualityPositionByPosition) {
  CvlVector_CvlMedia a, b, reordered, shorter;
  ASSERT_TRUE(MakeMediaList(&a, {{"PCMU", 8000, 1}, {"opus", 48000, 2}}, alloc_));
  ASSERT_TRUE(MakeMediaList(&b, {{"PCMU", 8000, 1}, {"opus", 48000, 2}}, alloc_));
  // The payload types are made to differ from those in a, so the equality below holds only because
  // the comparison leaves them out.
  b.begin[0].payloadType = 0;
  b.begin[1].payloadType = 120;
  ASSERT_TRUE(MakeMediaList(&reordered, {{"opus", 48000, 2}, {"PCMU", 8000, 1}}, alloc_));
  ASSERT_TRUE(MakeMediaList(&shorter, {{"PCMU", 8000, 1}}, alloc_));
  // Order and length both matter: the same two formats swapped are unequal, and so is a list that
  // is merely the beginning of the other.
  EXPECT_TRUE(CvlVector_CvlMediaEqual(&a, &b));
  EXPECT_FALSE(CvlVector_CvlMediaEqual(&a, &reordered));
  EXPECT_FALSE(CvlVector_CvlMediaEqual(&a, &shorter));
  for (auto* list : {&a, &b, &reordered, &shorter}) CvlVector_CvlMediaDestruct(list);
}

TEST_F(CvlMediaTest, FeedbackListsAreEqualOnlyWhenBothAreEmpty) {
  CvlVector_CvlFeedbackMessage a, b;
  CvlVector_CvlFeedbackMessageConstruct(&a, alloc_);
  CvlVector_CvlFeedbackMessageConstruct(&b, alloc_);
  EXPECT_TRUE(CvlVector_CvlFeedbackMessageEqual(&a, &b));
  CvlFeedbackMessage nack;
  ASSERT_NE(CvlFeedbackMessageConstructCStr(&nack, "nack", alloc_), nullptr);
  // The same nack is pushed into both lists, so a difference in content cannot be what makes the
  // comparison below false.
  ASSERT_TRUE(CvlVector_CvlFeedbackMessagePushBack(&a, &nack));
  ASSERT_TRUE(CvlVector_CvlFeedbackMessagePushBack(&b, &nack));
  EXPECT_FALSE(CvlVector_CvlFeedbackMessageEqual(&a, &b));
  CvlFeedbackMessageDestruct(&nack);
  CvlVector_CvlFeedbackMessageDestruct(&a);
  CvlVector_CvlFeedbackMessageDestruct(&b);
}

TEST_F(CvlMediaTest, PropertyListsCompareNamesAndValues) {
  CvlVector_CvlProperty a, b;
  CvlVector_CvlPropertyConstruct(&a, alloc_);
  CvlVector_CvlPropertyConstruct(&b, alloc_);
  CvlProperty p, q;
  ASSERT_NE(CvlPropertyConstructCStr(&p, "level", "31", alloc_), nullptr);
  ASSERT_NE(CvlPropertyConstructCStr(&q, "level", "32", alloc_), nullptr);
  ASSERT_TRUE(CvlVector_CvlPropertyPushBack(&a, &p));
  ASSERT_TRUE(CvlVector_CvlPropertyPushBack(&b, &p));
  EXPECT_TRUE(CvlVector_CvlPropertyEqual(&a, &b));
  // Overwrites b's entry in place. The name "level" stays the same and only the value goes from 31
  // to 32, so the inequality below comes from the value alone.
  ASSERT_NE(CvlPropertyAssign(b.begin, &q), nullptr);
  EXPECT_FALSE(CvlVector_CvlPropertyEqual(&a, &b));
  CvlPropertyDestruct(&p);
  CvlPropertyDestruct(&q);
  CvlVector_CvlPropertyDestruct(&a);
  CvlVector_CvlPropertyDestruct(&b);
}

TEST_F(CvlMediaTest, PayloadConstructCarriesOnlyThePayloadPart) {
  CvlMedia source;
  ASSERT_NE(CvlMediaConstructRtx(&source, 97, 90000, 96, alloc_), nullptr);
  // Two channels differ from the default of 1, so the equality check below would notice a channel
  // count that was not carried over.
  source.channels = 2;
  source.hasBindings = true;
  const CvlUInt32 binding = 3;
  ASSERT_TRUE(CvlVector_CvlUInt32PushBack(&source.bindings, &binding));
  CvlProperty p;
  ASSERT_NE(CvlPropertyConstructCStr(&p, "apt", "96", alloc_), nullptr);
  ASSERT_TRUE(CvlVector_CvlPropertyPushBack(&source.properties, &p));
  // The push copied p, so it can be released at once while source keeps its own property.
  CvlPropertyDestruct(&p);

  CvlMedia payload;
  ASSERT_NE(CvlMediaPayloadConstructFromMedia(&payload, &source), nullptr);
  EXPECT_TRUE(CvlMediaPayloadEqual(&payload, &source));
  EXPECT_EQ(payload.payloadType, 97u);
  // The link to the repaired type belongs to the payload part and travels with it. The bindings
  // and properties set on source above do not, and their vectors arrive constructed but empty, so
  // the payload is destructed like any other record.
  EXPECT_EQ(payload.apt, 96u);
  EXPECT_TRUE(payload.hasApt);
  EXPECT_FALSE(payload.hasBindings);
  EXPECT_EQ(CvlVector_CvlUInt32Size(&payload.bindings), 0u);
  EXPECT_EQ(CvlVector_CvlPropertySize(&payload.properties), 0u);
  CvlMediaDestruct(&payload);
  CvlMediaDestruct(&source);
}

TEST_F(CvlMediaTest, CopyAndAssignAreDeep) {
  CvlMedia source;
  ASSERT_NE(CvlMediaConstructRtx(&source, 97, 90000, 96, alloc_), nullptr);
  CvlFeedbackMessage f;
  ASSERT_NE(CvlFeedbackMessageConstructCStr(&f, "nack", alloc_), nullptr);
  ASSERT_TRUE(CvlVector_CvlFeedbackMessagePushBack(&source.feedbackMessages, &f));
  CvlFeedbackMessageDestruct(&f);

  // The two ways of copying have different preconditions: copy construction writes into raw
  // memory, while assignment needs a target that is already constructed, as it replaces the
  // contents the target holds.
  CvlMedia copy, target;
  ASSERT_NE(CvlMediaConstructCopy(&copy, &source), nullptr);
  ASSERT_NE(CvlMediaConstruct(&target, 0, "PCMU", alloc_), nullptr);
  ASSERT_NE(CvlMediaAssign(&target, &source), nullptr);
  for (CvlMedia* m : {&copy, &target}) {
    EXPECT_STREQ(CvlStringCStr(&m->name), "rtx");
    EXPECT_EQ(m->payloadType, 97u);
    EXPECT_EQ(m->apt, 96u);
    EXPECT_TRUE(m->hasApt);
    ASSERT_EQ(CvlVector_CvlFeedbackMessageSize(&m->feedbackMessages), 1u);
    EXPECT_STREQ(CvlFeedbackMessageGetNameCStr(m->feedbackMessages.begin), "nack");
    // Compares the storage addresses of the nested names. If they were shared, the three destructs
    // below would free one block repeatedly.
    EXPECT_NE(m->feedbackMessages.begin->name.data, source.feedbackMessages.begin->name.data);
  }
  CvlMediaDestruct(&source);
  CvlMediaDestruct(&copy);
  CvlMediaDestruct(&target);
}

// A find whose copy into the output fails reports no match, and leaves
// nothing the caller would have to destroy.
TEST_F(CvlMediaTest, AFindWhoseCopyFailsReportsFailure) {
  CvlVector_CvlMedia list;
  ASSERT_TRUE(MakeMediaList(&list, {{"ulpfec", 90000, 1}, {"rtx", 90000, 1}}, alloc_));
  list.begin[1].hasApt = true;
  list.begin[1].apt = 96;
  for (int which = 0; which < 2; ++which) {
    // Armed anew on each pass, after the list was built, so the first allocation to fail is one
    // made by the find itself.
    CvlTestAllocatorFailAt(alloc_, 1);
    CvlMedia out;
    const bool found = which == 0 ? CvlMediaListFindUlpFec(&list, &out) : CvlMediaListFindRtx(&list, 96, &out);
    EXPECT_FALSE(found) << which;
    // Shows that the false came from a failed copy and not from a missing entry. It reads 1 on the
    // second pass too, so the count does not carry over between passes.
    EXPECT_EQ(CvlTestAllocatorFailures(alloc_), 1);
    CvlTestAllocatorNoFailure(alloc_);
  }
  CvlVector_CvlMediaDestruct(&list);
}

TEST_F(CvlMediaTest, EveryStoringStepFailsCleanlyWhenMemoryRunsOut) {
  // Fills the record at every level: name, binding, property, and a feedback message with an
  // attribute of its own. A deep copy then makes many allocations, each of which is a separate
  // place to fail.
  CvlMedia full;
  ASSERT_NE(CvlMediaConstructRtx(&full, 97, 90000, 96, alloc_), nullptr);
  CvlFeedbackMessage f;
  ASSERT_NE(CvlFeedbackMessageConstructCStr(&f, "ccm fir", alloc_), nullptr);
  CvlProperty p;
  ASSERT_NE(CvlPropertyConstructCStr(&p, "profile-level-id", "42e01f", alloc_), nullptr);
  ASSERT_TRUE(CvlVector_CvlPropertyPushBack(&f.attributes, &p));
  ASSERT_TRUE(CvlVector_CvlFeedbackMessagePushBack(&full.feedbackMessages, &f));
  ASSERT_TRUE(CvlVector_CvlPropertyPushBack(&full.properties, &p));
  const CvlUInt32 binding = 5;
  ASSERT_TRUE(CvlVector_CvlUInt32PushBack(&full.bindings, &binding));
  full.hasBindings = true;

  // A step answers true only if its operation went through, and destructs whatever got constructed
  // before it returns. On a failed construction it destructs nothing, so any block left over
  // belongs to the function under test.
  struct Row {
    const char* what;
    std::function<bool()> step;
  } rows[] = {
      {"construct",
       [&] {
         CvlMedia m;
         if (!CvlMediaConstruct(&m, 96, "H264-SVC", alloc_)) return false;
         CvlMediaDestruct(&m);
         return true;
       }},
      {"rtx",
       [&] {
         CvlMedia m;
         if (!CvlMediaConstructRtx(&m, 97, 90000, 96, alloc_)) return false;
         CvlMediaDestruct(&m);
         return true;
       }},
      {"copy",
       [&] {
         CvlMedia m;
         if (!CvlMediaConstructCopy(&m, &full)) return false;
         CvlMediaDestruct(&m);
         return true;
       }},
      {"assign",
       [&] {
         CvlMedia m;
         // The null allocator keeps the target's own construction away from alloc_, so the
         // failures land in the assignment.
         if (!CvlMediaConstruct(&m, 0, "x", nullptr)) return false;
         const bool ok = CvlMediaAssign(&m, &full) != nullptr;
         // Runs whether or not the assignment worked: a failed one must leave m in a state that
         // can still be destructed.
         CvlMediaDestruct(&m);
         return ok;
       }},
      {"payload",
       [&] {
         CvlMedia m;
         if (!CvlMediaPayloadConstructFromMedia(&m, &full)) return false;
         CvlMediaDestruct(&m);
         return true;
       }},
      {"set properties",
       [&] {
         CvlMedia m;
         if (!CvlMediaConstruct(&m, 0, "", nullptr)) return false;
         // The result is kept in ok so that m can be released on both paths before the step
         // returns.
         const bool ok = CvlMediaSetProperties(&m, &full.properties);
         CvlMediaDestruct(&m);
         return ok;
       }},
      {"feedback copy",
       [&] {
         CvlFeedbackMessage m;
         if (!CvlFeedbackMessageConstructCopy(&m, &f)) return false;
         CvlFeedbackMessageDestruct(&m);
         return true;
       }},
      {"feedback set attributes",
       [&] {
         CvlFeedbackMessage m;
         if (!CvlFeedbackMessageConstructCStr(&m, "", nullptr)) return false;
         const bool ok = CvlFeedbackMessageSetAttributes(&m, &f.attributes);
         CvlFeedbackMessageDestruct(&m);
         return ok;
       }},
      {"property",
       [&] {
         CvlProperty q;
         // Takes the strings of p, which therefore has to outlive all the steps.
         if (!CvlPropertyConstruct(&q, &p.name, &p.value)) return false;
         CvlPropertyDestruct(&q);
         return true;
       }},
      {"find",
       [&] {
         CvlVector_CvlMedia list;
         CvlVector_CvlMediaConstruct(&list, nullptr);
         // The list's own storage comes from the default allocator, so only
         // the output copy can fail here.
         CvlVector_CvlMediaPushBack(&list, &full);
         CvlMedia out;
         const bool ok = CvlMediaListFindRtx(&list, 96, &out);
         if (ok) CvlMediaDestruct(&out);
         CvlVector_CvlMediaDestruct(&list);
         return ok;
       }},
  };
  for (const Row& row : rows) ForEveryFailureWithLive(row.what, row.step);
  // The steps hold p, f and full by reference, so these are released only after the last step has
  // run.
  CvlPropertyDestruct(&p);
  CvlFeedbackMessageDestruct(&f);
  CvlMediaDestruct(&full);
}

TEST_F(CvlMediaTest, ListDiffSkipsAnAppendThatFailsAndGoesOn) {
  CvlVector_CvlMedia a, b, removed, kept;
  ASSERT_TRUE(MakeMediaList(&a, {{"H264", 90000, 1}, {"VP8", 90000, 1}, {"PCMU", 8000, 1}}, alloc_));
  ASSERT_TRUE(MakeMediaList(&b, {{"PCMU", 8000, 1}}, alloc_));
  CvlVector_CvlMediaConstruct(&removed, alloc_);
  CvlVector_CvlMediaConstruct(&kept, alloc_);
  // H264 comes first in a and is missing from b, so its append makes the first allocation after
  // this line and is the one that fails.
  CvlTestAllocatorFailAt(alloc_, 1);  // removed's storage for H264
  CvlMediaListDiff(&a, &b, nullptr, &removed, &kept);
  CvlTestAllocatorNoFailure(alloc_);
  // VP8 follows H264 in a and is stored although the append before it failed. One failure costs
  // one entry, and PCMU still reaches its own list.
  EXPECT_EQ(Names(&removed), std::vector<std::string>{"VP8"});
  EXPECT_EQ(Names(&kept), std::vector<std::string>{"PCMU"});
  for (auto* list : {&a, &b, &removed, &kept}) CvlVector_CvlMediaDestruct(list);
}

// Formats come from peers' capability documents: odd names, payload types
// outside 0..127 and long lists give defined answers.
TEST_F(CvlMediaTest, PeerSuppliedOddFormatsGiveDefinedResults) {
  std::vector<Format> formats;
  // Gives 100 entries each of the empty name, "rTx" and "UlpFec", in turn.
  for (int i = 0; i < 300; ++i) formats.push_back({i % 3 == 0 ? "" : (i % 3 == 1 ? "rTx" : "UlpFec"), 0, 1});
  CvlVector_CvlMedia list;
  ASSERT_TRUE(MakeMediaList(&list, formats, alloc_));
  for (CvlMedia* m = list.begin; m != list.end; ++m) {
    // Every entry gets the largest payload type and an apt far above 127, so range checks or
    // narrowing to seven bits would show up below.
    m->payloadType = 0xFFFFFFFFu;
    m->hasApt = true;
    m->apt = 4000;
  }
  EXPECT_FALSE(CvlMediaListFindUlpFec(&list, nullptr));
  // Every entry is linked to 4000, so only the mixed case of "rTx" keeps this find from matching.
  EXPECT_FALSE(CvlMediaListFindRtx(&list, 4000, nullptr));
  CvlMedia out;
  ASSERT_TRUE(CvlMediaPayloadConstructFromMedia(&out, list.begin));
  EXPECT_EQ(out.payloadType, 0xFFFFFFFFu);
  CvlMediaDestruct(&out);
  // The removal ignores case and takes both sets of 100 names out, though the finds above saw
  // neither. The 100 empty names remain.
  CvlMediaListRemoveFecAndRtx(&list);
  EXPECT_EQ(CvlVector_CvlMediaSize(&list), 100u);
  for (CvlMedia* m = list.begin; m != list.end; ++m) EXPECT_EQ(CvlStringLength(&m->name), 0u);

  // A name with an embedded NUL is compared as a C text by the removals.
  CvlVector_CvlMedia odd;
  ASSERT_TRUE(MakeMediaList(&odd, {{"rtx", 0, 1}}, alloc_));
  ASSERT_TRUE(CvlStringAssignBytes(&odd.begin->name, "rtx\0x", 5));
  // The apt is still 0 and is now flagged, so the search for 0 can miss only because of the name's
  // extra bytes.
  odd.begin->hasApt = true;
  EXPECT_FALSE(CvlMediaListFindRtx(&odd, 0, nullptr)) << "the find compares the whole name";
  CvlMediaListRemoveRtx(&odd);
  EXPECT_EQ(CvlVector_CvlMediaSize(&odd), 0u);
  CvlVector_CvlMediaDestruct(&odd);
  CvlVector_CvlMediaDestruct(&list);
}

TEST(CvlMediaDeathTest, BrokenPositionsStopThroughTheAssertionReport) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a fork, which avoids trouble with other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Storage of their own, so that the positions past the entries are
  // still within it.
  CvlVector_CvlMedia list;
  CvlVector_CvlMediaConstruct(&list, nullptr);
  ASSERT_TRUE(CvlVector_CvlMediaReserve(&list, 4));
  CvlMedia m;
  ASSERT_NE(CvlMediaConstruct(&m, 0, "PCMU", nullptr), nullptr);
  // Erase needs an existing entry, so end itself is refused. Insert accepts end as the place to
  // append, which is why the next check has to go one further.
  EXPECT_DEATH(CvlVector_CvlMediaErase(&list, list.end),
               "^Assertion failed: \\(\\(pos >= x->begin\\) && \\(pos < x->end\\)\\), function "
               "CvlVector_CvlMediaErase, file CvlMedia, line [0-9]+\\.\n$");
  EXPECT_DEATH(CvlVector_CvlMediaInsert(&list, list.end + 1, &m),
               "^Assertion failed: \\(\\(pos >= x->begin\\) && \\(pos <= x->end\\)\\), function "
               "CvlVector_CvlMediaInsert, file CvlMedia, line [0-9]+\\.\n$");
  CvlVector_CvlProperty props;
  CvlVector_CvlPropertyConstruct(&props, nullptr);
  CvlProperty p;
  ASSERT_NE(CvlPropertyConstructCStr(&p, "level", "31", nullptr), nullptr);
  // One entry is needed here: in an empty list begin and end are the same, and the range below
  // would not be reversed.
  ASSERT_TRUE(CvlVector_CvlPropertyPushBack(&props, &p));
  CvlPropertyDestruct(&p);
  EXPECT_DEATH(CvlVector_CvlPropertyEraseRange(&props, props.end, props.begin),
               "function CvlVector_CvlPropertyEraseRange, file CvlProperty, line");
  // EXPECT_DEATH runs its statement in a child process, so the lists here are unchanged and still
  // have to be released.
  CvlVector_CvlPropertyDestruct(&props);
  CvlMediaDestruct(&m);
  CvlVector_CvlMediaDestruct(&list);
}

TEST(CvlMediaDeathTest, APropertyWithoutItsPartsIsReportedWithItsOwnText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CvlString name;
  CvlStringConstructCStr(&name, "level", nullptr);
  // p is never constructed in this process, as the call ends in the child, so only name is
  // destructed below.
  CvlProperty p;
  EXPECT_DEATH(CvlPropertyConstruct(&p, &name, nullptr),
               "^Assertion failed: \\(p && name && value\\), function CvlPropertyConstruct, file "
               "Cvl/Signaling/CvlPropertyInline, line [0-9]+\\.\n$");
  CvlStringDestruct(&name);
}

}  // namespace
