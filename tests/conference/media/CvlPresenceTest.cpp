/*
 * Checks the presence record and its conversion to and from the package form that is written as an
 * XML document. The conversion tests build a record or parse a document, convert it, and compare
 * the text or the fields. Stamps depend on the time zone and the wall clock, so tests that check
 * them hold a FixedTime while converting. The memory tests repeat an operation, moving the failing
 * allocation one step further each time, until a run meets no failure.
 */
#include "conference/media/CvlPresence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MediaAllocatorFixture.h"
#include "conference/cmcp/CvlPresencePackageDocument.h"
#include "conference/media/CvlPresenceConversion.h"
#include "log/LogEngine.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "platform/kit/CvlUri.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"

namespace {

// 2023-11-14 22:13:20.123456789 UTC
constexpr int64_t kInstant = 1700000000123456789;

// TZ and the kit's wall clock for one test, both put back afterwards.
class FixedTime {
 public:
  // Both settings are global to the process, so two of these must not overlap in different
  // threads. The old TZ is copied because the pointer from getenv may stop being valid once setenv
  // runs.
  FixedTime(const char* zone, int64_t wallNs) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // The clock source points at clock_, so this object has to live as long as anything reads the
    // time.
    CvlClockSetSource(CvlManualClockInit(&clock_, 0, wallNs));
  }
  ~FixedTime() {
    // The source is put back before clock_ goes away; otherwise later readers would follow a
    // dangling pointer.
    CvlClockSetSource(nullptr);
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // A variable that was unset has to be removed again, since an empty TZ does not mean the
      // same as no TZ.
      unsetenv("TZ");
    }
  }

 private:
  CvlManualClock clock_;
  bool had_ = false;
  std::string old_;
};

CvlVector_CvlString Texts(std::initializer_list<const char*> texts) {
  CvlVector_CvlString v;
  CvlVector_CvlStringConstruct(&v, nullptr);
  for (const char* t : texts) CvlVector_CvlStringPushBackCStr(&v, t);
  // The struct is returned by value and its storage goes with it, so the caller has to destruct
  // the result.
  return v;
}

// A presence with two notes and three tuples, one of them without notes or
// contact URI.
void Build(CvlPresence* p, CvlAllocator* allocator) {
  CvlUri uri;
  // A failed ASSERT returns from Build only. The calling test goes on and would then use a
  // presence that may not be constructed.
  ASSERT_TRUE(CvlUriParse("scip:alice@a.invalid", &uri, nullptr));
  ASSERT_NE(CvlPresenceConstructFromUri(p, &uri, allocator), nullptr);
  CvlUriDestruct(&uri);
  ASSERT_NE(CvlPresenceAddNoteCStr(p, "in a call", CVL_PRESENCE_LANGUAGE_ENGLISH), nullptr);
  ASSERT_NE(CvlPresenceAddNoteCStr(p, "<back> & soon", CVL_PRESENCE_LANGUAGE_UNSPECIFIED), nullptr);
  CvlString id, contact;
  CvlStringConstructCStr(&id, "t1", nullptr);
  CvlStringConstructCStr(&contact, "scip:alice@host.invalid", nullptr);
  CvlVector_CvlString notes = Texts({"desk", "door"});
  ASSERT_NE(CvlPresenceAddTuple(p, &id, true, &contact, 8, &notes, CVL_PRESENCE_LANGUAGE_ENGLISH), nullptr);
  // The same two strings are reused for the second tuple, which works because the first one holds
  // copies. The emptied contact and the null notes make t2 the tuple with nothing optional in it.
  CvlStringAssignCStr(&id, "t2");
  CvlStringAssignCStr(&contact, "");
  ASSERT_NE(CvlPresenceAddTuple(p, &id, false, &contact, 0, nullptr, CVL_PRESENCE_LANGUAGE_UNSPECIFIED), nullptr);
  CvlVector_CvlStringDestruct(&notes);
  CvlStringDestruct(&id);
  CvlStringDestruct(&contact);
}

std::string Document(const CvlPresencePackagePresence* p) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  // EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_TRUE(CvlPresencePackagePresenceSerializeDocument(p, false, true, &out));
  std::string s = CvlStringCStr(&out);
  CvlStringDestruct(&out);
  return s;
}

TEST(CvlPresenceConversionTest, ToPackageWritesEveryFieldAndStampsEveryTupleWithOneTime) {
  // Kolkata is 5:30 ahead of UTC, so 22:13:20 becomes 03:43:20 on the next day, and the
  // nanoseconds are cut to .123. A stamp made in UTC would show both a wrong time and a wrong
  // date.
  FixedTime time("Asia/Kolkata", kInstant);
  CvlPresence p;
  Build(&p, nullptr);
  CvlPresencePackagePresence package;
  CvlPresencePackagePresenceConstructDefault(&package, nullptr);
  EXPECT_TRUE(CvlPresenceToPackage(&p, &package));
  EXPECT_EQ(Document(&package),
            "<content entity=\"scip:alice@a.invalid\"><tuple id=\"t1\"><status><basic>open</basic></status>"
            "<contact priority=\"8\">scip:alice@host.invalid</contact><note lang=\"en\">desk</note>"
            "<note lang=\"en\">door</note><timestamp>2023-11-15 03:43:20.123</timestamp></tuple>"
            "<tuple id=\"t2\"><status><basic>closed</basic></status><contact priority=\"0\"></contact>"
            "<timestamp>2023-11-15 03:43:20.123</timestamp></tuple><note lang=\"en\">in a call</note>"
            "<note>&lt;back> &amp; soon</note></content>");
  // The conversion also writes the stamp into the tuples of its source, so p is changed by the
  // call even though it is the input.
  for (const CvlPresenceTuple* t = p.tuples.begin; t != p.tuples.end; ++t)
    EXPECT_STREQ(CvlStringCStr(CvlPresenceTupleGetTimestamp(t)), "2023-11-15 03:43:20.123");
  CvlPresencePackagePresenceDestruct(&package);

  // Back again: the same record, its stamps included.
  CvlPresence back;
  CvlPresenceConstruct(&back, nullptr);
  CvlPresencePackagePresenceConstructDefault(&package, nullptr);
  CvlPresenceToPackage(&p, &package);
  EXPECT_TRUE(CvlPresenceFromPackage(&package, &back));
  // The stamps agree because the clock stands still: the conversion just above stamps p again with
  // the same time that goes into the package.
  EXPECT_TRUE(CvlPresenceEqual(&back, &p));
  CvlPresencePackagePresenceDestruct(&package);
  CvlPresenceDestruct(&back);
  CvlPresenceDestruct(&p);
}

TEST(CvlPresenceConversionTest, AnEmptyPresenceGivesTheEntityAlone) {
  CvlPresence p;
  CvlPresenceConstruct(&p, nullptr);
  CvlStringAssignCStr(&p.entity, "pres:a@a.invalid");
  CvlPresencePackagePresence package;
  CvlPresencePackagePresenceConstructDefault(&package, nullptr);
  EXPECT_TRUE(CvlPresenceToPackage(&p, &package));
  // Without entries the package has no list at all, so readers get null here and not an empty
  // list.
  EXPECT_EQ(CvlPresencePackagePresenceGetTuples(&package), nullptr);
  EXPECT_EQ(CvlPresencePackagePresenceGetNotes(&package), nullptr);
  EXPECT_EQ(Document(&package), "<content entity=\"pres:a@a.invalid\"></content>");
  CvlPresencePackagePresenceDestruct(&package);
  CvlPresenceDestruct(&p);
}

TEST(CvlPresenceConversionTest, TheStampIsTheLocalTimeGnuDateGives) {
  const int64_t instants[] = {kInstant, 1719791999999000000 /* a second before a half-year turns */,
                              86399000000 /* the last second of the first day of 1970 */};
  // The zones cover no offset, a half-hour offset east and a half-hour offset west, where a
  // mistake in sign or in minutes would show.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"})
    for (int64_t ns : instants) {
      // Has to be in place before date is started below, because that program takes its zone from
      // the TZ it inherits.
      FixedTime time(zone, ns);
      CvlPresence p;
      CvlPresenceConstruct(&p, nullptr);
      // Null is accepted for the id, the contact and the notes; only the tuple's stamp matters
      // here.
      CvlPresenceAddTuple(&p, nullptr, true, nullptr, 0, nullptr, CVL_PRESENCE_LANGUAGE_UNSPECIFIED);
      CvlPresencePackagePresence package;
      CvlPresencePackagePresenceConstructDefault(&package, nullptr);
      CvlPresenceToPackage(&p, &package);
      // Adding 1000000000 and dropping the first digit keeps the leading zeros of the fraction. A
      // remainder of 5 becomes 1000000005 and then "000000005", where plain conversion would give
      // ".5".
      const std::string seconds = std::to_string(ns / 1000000000) + "." + std::to_string(ns % 1000000000 + 1000000000).substr(1);
      testsupport::ChildProcess date({"date", "-d", "@" + seconds, "+%Y-%m-%d %H:%M:%S.%3N"});
      ASSERT_TRUE(date.ReadUntil("\n", testsupport::kHangLimit));
      const CvlPresencePackageTuple* t =
          CvlVector_CvlPresencePackageTupleAt(CvlPresencePackagePresenceGetTuples(&package), 0);
      ASSERT_NE(t, nullptr);
      // The output of date ends in a newline, so one is added to the stamp before comparing. t
      // points into the package and must be read before the destruct below.
      EXPECT_EQ(std::string(CvlPresencePackageTupleGetTimestampCStr(t)) + "\n", date.output()) << zone << " " << ns;
      CvlPresencePackagePresenceDestruct(&package);
      CvlPresenceDestruct(&p);
    }
}

// Owns a parsed document for the length of a test. A parse that fails is recorded as a test
// failure with its text, and p is then null, because a constructor cannot use ASSERT to stop the
// test.
struct Received {
  explicit Received(const std::string& text) : p(CvlPresencePackagePresenceParseCStr(text.c_str(), CvlAllocatorDefault())) {
    if (!p) ADD_FAILURE() << text;
  }
  ~Received() { CvlPresencePackagePresenceDelete(p); }
  CvlPresencePackagePresence* p;
};

TEST(CvlPresenceConversionTest, FromPackageReadsWhatThePeerSentAndFillsTheGapsWithDefinedValues) {
  Received d(
      "<content entity=\"pres:b@b.invalid\"><tuple id=\"t1\"><status><basic>open</basic></status>"
      "<contact priority=\"3\">c:1</contact><note lang=\"EN\">x</note><note lang=\"en\">y</note><note>z</note>"
      "<timestamp>when</timestamp></tuple><tuple id=\"t2\"><status></status></tuple>"
      "<tuple id=\"t3\"><status><basic>closed</basic></status><contact>c:3</contact></tuple>"
      "<note lang=\"en\">n</note></content>");
  CvlPresence p;
  CvlPresenceConstruct(&p, nullptr);
  ASSERT_TRUE(CvlPresenceFromPackage(d.p, &p));
  EXPECT_STREQ(CvlPresenceGetEntityCStr(&p), "pres:b@b.invalid");
  // What each tuple should hold. The language match is exact, so "EN" ends up as unspecified, like
  // a note without a language. A tuple without a basic status counts as closed, one without a
  // contact gets an empty URI and priority 0, and a stamp such as "when" is taken over as plain
  // text.
  struct Row {
    const char* id;
    bool open;
    const char* uri;
    uint32_t priority;
    const char* timestamp;
    std::vector<std::pair<const char*, CvlPresenceLanguage>> notes;
  };
  const Row rows[] = {
      {"t1", true, "c:1", 3, "when",
       {{"x", CVL_PRESENCE_LANGUAGE_UNSPECIFIED}, {"y", CVL_PRESENCE_LANGUAGE_ENGLISH},
        {"z", CVL_PRESENCE_LANGUAGE_UNSPECIFIED}}},
      {"t2", false, "", 0, "", {}},
      {"t3", false, "c:3", 0, "", {}},
  };
  // Stops the test on a wrong count, so that the indexing below stays within the tuples.
  ASSERT_EQ(CvlVector_CvlPresenceTupleSize(&p.tuples), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const Row& row = rows[k];
    const CvlPresenceTuple* t = CvlVector_CvlPresenceTupleAt(&p.tuples, k);
    EXPECT_STREQ(CvlStringCStr(CvlPresenceTupleGetId(t)), row.id);
    EXPECT_EQ(CvlPresenceTupleIsOpen(t), row.open) << row.id;
    EXPECT_STREQ(CvlStringCStr(CvlPresenceContactGetUri(CvlPresenceTupleGetContact(t))), row.uri) << row.id;
    EXPECT_EQ(CvlPresenceContactGetPriority(CvlPresenceTupleGetContact(t)), row.priority) << row.id;
    EXPECT_STREQ(CvlStringCStr(CvlPresenceTupleGetTimestamp(t)), row.timestamp) << row.id;
    const CvlVector_CvlPresenceNote* notes = CvlPresenceTupleGetNotes(t);
    ASSERT_EQ(CvlVector_CvlPresenceNoteSize(notes), row.notes.size()) << row.id;
    for (size_t n = 0; n < row.notes.size(); ++n) {
      const CvlPresenceNote* note = CvlVector_CvlPresenceNoteAt(notes, n);
      EXPECT_STREQ(CvlStringCStr(CvlPresenceNoteGetText(note)), row.notes[n].first);
      EXPECT_EQ(CvlPresenceNoteGetLanguage(note), row.notes[n].second);
    }
  }
  ASSERT_EQ(CvlVector_CvlPresenceNoteSize(&p.notes), 1u);
  EXPECT_EQ(CvlPresenceNoteGetLanguage(CvlVector_CvlPresenceNoteAt(&p.notes, 0)), CVL_PRESENCE_LANGUAGE_ENGLISH);

  // A package without notes leaves the notes; without tuples it empties them.
  Received bare("<content entity=\"pres:c@c.invalid\"></content>");
  // Reads into the p that the first document filled. Its one note survives and its tuples do not,
  // so a caller that wants only the new document's data should start from a fresh record.
  ASSERT_TRUE(CvlPresenceFromPackage(bare.p, &p));
  EXPECT_STREQ(CvlPresenceGetEntityCStr(&p), "pres:c@c.invalid");
  EXPECT_EQ(CvlVector_CvlPresenceTupleSize(&p.tuples), 0u);
  EXPECT_EQ(CvlVector_CvlPresenceNoteSize(&p.notes), 1u);
  CvlPresenceDestruct(&p);
}

// The allocator fixture under a second suite name, for the tests here that make allocations fail.
class CvlPresenceMemoryTest : public MediaAllocatorTest {};

// Out of memory at any step: the conversions still answer true, leak
// nothing, and every element they leave out is logged as a warning.
TEST_F(CvlPresenceMemoryTest, ConversionsLeaveOutWhatCannotBeBuiltAndSaySo) {
  FixedTime time("UTC", kInstant);
  CvlPresence full;
  // Built on the null allocator, so the allocations counted on alloc_ come from the conversion's
  // target and not from this source.
  Build(&full, nullptr);
  CvlPresencePackagePresence fullPackage;
  CvlPresencePackagePresenceConstructDefault(&fullPackage, nullptr);
  CvlPresenceToPackage(&full, &fullPackage);
  const std::string complete = Document(&fullPackage);
  for (int direction = 0; direction < 2; ++direction) {
    // k is the number of the allocation that fails. The loop ends at the first k beyond the last
    // allocation, where nothing fails and the result has to be complete; 1000 is only an upper
    // limit.
    for (long k = 1; k < 1000; ++k) {
      // A new capture on each round keeps warnings of an earlier round from satisfying the check
      // below.
      testsupport::LogCapture capture;
      CvlTestAllocatorFailAt(alloc_, k);
      bool ok;
      bool same;
      if (direction == 0) {
        CvlPresencePackagePresence package;
        CvlPresencePackagePresenceConstructDefault(&package, alloc_);
        ok = CvlPresenceToPackage(&full, &package);
        same = Document(&package) == complete;
        CvlPresencePackagePresenceDestruct(&package);
      } else {
        CvlPresence p;
        CvlPresenceConstruct(&p, alloc_);
        ok = CvlPresenceFromPackage(&fullPackage, &p);
        // The fields are compared one by one because CvlPresenceEqual also looks at the allocator,
        // which differs between p and full.
        same = CvlStringEqual(&p.entity, &full.entity) &&
               CvlVector_CvlPresenceTupleEqual(&p.tuples, &full.tuples) &&
               CvlVector_CvlPresenceNoteEqual(&p.notes, &full.notes);
        CvlPresenceDestruct(&p);
      }
      // Read before the allocator is disarmed, then used as the expected value for the checks
      // below: data is missing and a warning is logged exactly when an allocation failed.
      const bool failed = CvlTestAllocatorFailures(alloc_) > 0;
      CvlTestAllocatorNoFailure(alloc_);
      EXPECT_TRUE(ok);
      EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0) << direction << " " << k;
      EXPECT_EQ(same, !failed) << direction << " " << k;
      EXPECT_EQ(capture.handler().Contains("left out", norv::log::WARN), failed) << direction << " " << k;
      if (!failed) break;
    }
  }
  CvlPresencePackagePresenceDestruct(&fullPackage);
  CvlPresenceDestruct(&full);
}

TEST_F(CvlPresenceMemoryTest, RecordOperationsCopyCompareAndFailWithoutChange) {
  CvlPresence p;
  Build(&p, alloc_);
  CvlPresence copy;
  ForEveryFailureWithLive("copy", [&] {
    // A copy that fails must not need a destruct, so the step returns at once and a leftover block
    // would count as a leak.
    if (!CvlPresenceConstructCopy(&copy, &p)) return false;
    const bool equal = CvlPresenceEqual(&copy, &p);
    CvlPresenceDestruct(&copy);
    return equal;
  });
  // Equality looks at every field and at the allocator.
  CvlPresenceConstructCopy(&copy, &p);
  // Changes nothing but one stamp, to show that equality reaches into the tuples. The assignment
  // below then undoes it, and the priority gets the same treatment.
  CvlPresenceTupleSetTimestampCStr(CvlVector_CvlPresenceTupleAt(&copy.tuples, 1), "x");
  EXPECT_FALSE(CvlPresenceEqual(&copy, &p));
  CvlPresenceAssign(&copy, &p);
  EXPECT_TRUE(CvlPresenceEqual(&copy, &p));
  CvlVector_CvlPresenceTupleAt(&copy.tuples, 0)->contact.priority = 9;
  EXPECT_FALSE(CvlPresenceEqual(&copy, &p));
  CvlPresenceDestruct(&copy);
  CvlPresence other;
  // Built by the same calls as p, so the allocator is the only difference left to make the two
  // unequal.
  Build(&other, nullptr);
  EXPECT_FALSE(CvlPresenceEqual(&other, &p));
  CvlPresenceDestruct(&other);

  // A failed note replacement leaves the notes as they were.
  CvlVector_CvlString texts = Texts({"a", "b", "c"});
  const long live = CvlTestAllocatorLiveBlocks(alloc_);
  for (long k = 1; k < 1000; ++k) {
    CvlPresence before;
    // The snapshot is taken before the failure is armed, so k counts only the allocations of
    // CvlPresenceSetNotes.
    ASSERT_NE(CvlPresenceConstructCopy(&before, &p), nullptr);
    CvlTestAllocatorFailAt(alloc_, k);
    const bool ok = CvlPresenceSetNotes(&p, &texts, CVL_PRESENCE_LANGUAGE_ENGLISH) != nullptr;
    const bool failed = CvlTestAllocatorFailures(alloc_) > 0;
    CvlTestAllocatorNoFailure(alloc_);
    EXPECT_EQ(ok, !failed) << k;
    // A failed call must leave p equal to the snapshot, and a successful one must not, since three
    // new notes replace the two that were there.
    EXPECT_EQ(CvlPresenceEqual(&before, &p), failed) << k;
    // Puts the old notes back, so each round starts from the same record and the count of live
    // blocks can be compared with the one taken before the loop.
    CvlPresenceAssign(&p, &before);
    CvlPresenceDestruct(&before);
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), live) << k;
    if (!failed) break;
  }
  // The last round of the loop restored the old notes as well, so they are replaced once more
  // before their number and text are checked.
  ASSERT_NE(CvlPresenceSetNotes(&p, &texts, CVL_PRESENCE_LANGUAGE_ENGLISH), nullptr);
  ASSERT_EQ(CvlVector_CvlPresenceNoteSize(&p.notes), 3u);
  EXPECT_STREQ(CvlStringCStr(&CvlVector_CvlPresenceNoteAt(&p.notes, 2)->text), "c");
  CvlVector_CvlStringDestruct(&texts);
  CvlPresenceDestruct(&p);
}

}  // namespace
