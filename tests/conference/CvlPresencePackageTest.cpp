// The presence document: its golden texts, what a peer's document reads as
// or is refused for, the writers' failures, and checks by others (xmllint
// and the fuzz target's replay).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FuzzCorpus.h"
#include "conference/cmcp/CvlPresencePackageDocument.h"
#include "platform/kit/CvlTestAllocator.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

// Checks the presence document by reading and writing it: golden files must come back byte for
// byte, records built by hand must equal them, and literal texts show which deviations are
// accepted, normalised or refused. Golden supplies the file texts, Parsed owns the record read
// from one, and Written turns a record back into text, so most tests are a chain of these three.
// Further tests inject allocation failures into the writers and hand the output to xmllint, with
// and without the schema. The last one feeds the goldens and mutations of them to the fuzz entry
// point declared here.
extern "C" int PresenceFuzzOneInput(const uint8_t* data, size_t size);

namespace {

// The goldens lie in the same directory the fuzz test takes its corpus from, so a file added there
// is also fuzzed and has to be listed in kGoldens.
std::string Golden(const char* name) {
  return testsupport::ReadFile(std::string(NORV_PRESENCE_CORPUS_DIR) + "/" + name);
}

// A failed write is recorded without ending the test, since a fatal assertion cannot be used in a
// function that returns a string; the caller then compares whatever was written.
std::string Written(const CvlPresencePackagePresence* p, bool withNamespace, bool compact) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  EXPECT_TRUE(CvlPresencePackagePresenceSerializeDocument(p, withNamespace, compact, &out));
  std::string s(CvlStringCStr(&out), CvlStringLength(&out));
  CvlStringDestruct(&out);
  return s;
}

// Holds the record for one scope and deletes it at the end. p is null when the text was refused,
// so tests check it before use. Do not copy a Parsed: both copies would delete the same record.
// The text may be a temporary, so the record must not point into it.
struct Parsed {
  explicit Parsed(const std::string& text)
      : p(CvlPresencePackagePresenceParse(text.data(), text.size(), CvlAllocatorDefault())) {}
  ~Parsed() { CvlPresencePackagePresenceDelete(p); }
  CvlPresencePackagePresence* p;
};

const char* const kGoldens[] = {"empty", "full", "kept", "namespace"};

TEST(CvlPresencePackageTest, GoldensReadAndWriteBackByteForByteInBothForms) {
  for (const char* name : kGoldens) {
    const std::string text = Golden(name);
    Parsed d(text);
    ASSERT_NE(d.p, nullptr) << name;
    // Just one golden carries the prefixed root; the others must be written without it to match.
    // The compact flag must make no difference to any of them.
    const bool withNamespace = std::string(name) == "namespace";
    EXPECT_EQ(Written(d.p, withNamespace, false), text) << name;
    EXPECT_EQ(Written(d.p, withNamespace, true), text) << name;
  }
}

TEST(CvlPresencePackageTest, BuiltRecordsWriteTheDocumentTheReaderSees) {
  CvlPresencePackagePresence p;
  // The entity is all a presence needs: with nothing else set it equals the "empty" golden, and
  // its lists read as null rather than as empty lists.
  ASSERT_NE(CvlPresencePackagePresenceConstructCStr(&p, "pres:a@a.invalid", nullptr), nullptr);
  EXPECT_EQ(Written(&p, false, false), Golden("empty"));
  EXPECT_EQ(CvlPresencePackagePresenceGetTuples(&p), nullptr);
  EXPECT_EQ(CvlPresencePackagePresenceGetNotes(&p), nullptr);

  CvlPresencePackageStatus status;
  CvlPresencePackageStatusConstruct(&status, nullptr);
  // Zero is a real value here, the one written as "closed"; a status whose basic was never set has
  // none at all. The priority of 0 below is likewise set and not absent.
  CvlPresencePackageStatusSetBasic(&status, 0);
  CvlPresencePackageTuple tuple;
  // The record is built from the inside out, status into tuple, tuple into list, list into
  // presence. Each step must copy, because the part just handed over is destructed right after it.
  ASSERT_NE(CvlPresencePackageTupleConstructCStr(&tuple, &status, "t1", nullptr), nullptr);
  CvlPresencePackageStatusDestruct(&status);
  CvlPresencePackageContact contact;
  CvlPresencePackageContactConstruct(&contact, nullptr);
  EXPECT_STREQ(CvlPresencePackageContactSetValueCStr(&contact, "scip:a@a.invalid"), "scip:a@a.invalid");
  CvlPresencePackageContactSetPriority(&contact, 0);
  ASSERT_NE(CvlPresencePackageTupleSetContact(&tuple, &contact), nullptr);
  CvlPresencePackageContactDestruct(&contact);
  CvlVector_CvlPresencePackageTuple tuples;
  CvlVector_CvlPresencePackageTupleConstruct(&tuples, nullptr);
  ASSERT_TRUE(CvlVector_CvlPresencePackageTuplePushBack(&tuples, &tuple));
  CvlPresencePackageTupleDestruct(&tuple);
  ASSERT_NE(CvlPresencePackagePresenceSetTuples(&p, &tuples), nullptr);
  CvlVector_CvlPresencePackageTupleDestruct(&tuples);
  EXPECT_EQ(Written(&p, true, true), Golden("namespace"));
  // A basic outside the vocabulary writes an empty element.
  CvlPresencePackageStatusSetBasic(&CvlVector_CvlPresencePackageTupleAt(&p.tuple, 0)->status, 7);
  EXPECT_NE(Written(&p, false, true).find("<status><basic></basic></status>"), std::string::npos);
  CvlPresencePackagePresenceDestruct(&p);
}

TEST(CvlPresencePackageTest, ReceivedFieldsReadAsTheDocumentSays) {
  // Expected numbers are pointers so that a row can tell an absent value from a zero: the "ten"
  // row expects a priority of 0, the first row expects none.
  struct Row {
    const char* tuple;            // the tuple element of a presence
    const uint32_t* priority;     // expected, NULL: absent
    const uint32_t* basic;        // expected, NULL: absent
    const char* written;          // the tuple as written back
  };
  // These need addresses that the rows can point to. 1 stands for open and 0 for closed; the value
  // 10 serves two rows, since "10" and "0x0A" read alike and are both written back as decimal 10.
  static const uint32_t k0 = 0, k1 = 1, k10 = 10, k99 = 99;
  const Row rows[] = {
      {"<tuple id=\"t\"><status><basic>open</basic></status><contact>c:1</contact></tuple>", nullptr, &k1,
       "<tuple id=\"t\"><status><basic>open</basic></status><contact>c:1</contact></tuple>"},
      {"<tuple id=\"t\"><status></status><contact priority=\"10\">c:1</contact></tuple>", &k10, nullptr,
       "<tuple id=\"t\"><status></status><contact priority=\"10\">c:1</contact></tuple>"},
      {"<tuple id=\"t\"><status></status><contact priority=\"0x0A\">c:1</contact></tuple>", &k10, nullptr,
       "<tuple id=\"t\"><status></status><contact priority=\"10\">c:1</contact></tuple>"},
      {"<tuple id=\"t\"><status></status><contact priority=\"99\">c:1</contact></tuple>", &k99, nullptr,
       "<tuple id=\"t\"><status></status><contact priority=\"99\">c:1</contact></tuple>"},
      // The number conversion takes what it can and fails on nothing.
      {"<tuple id=\"t\"><status></status><contact priority=\"ten\">c:1</contact></tuple>", &k0, nullptr,
       "<tuple id=\"t\"><status></status><contact priority=\"0\">c:1</contact></tuple>"},
      // A basic the vocabulary lacks reads as one it has.
      {"<tuple id=\"t\"><status><basic>busy</basic></status></tuple>", nullptr, &k0,
       "<tuple id=\"t\"><status><basic>closed</basic></status></tuple>"},
  };
  for (const Row& row : rows) {
    Parsed d(std::string("<content entity=\"e:1\">") + row.tuple + "</content>");
    ASSERT_NE(d.p, nullptr) << row.tuple;
    const CvlPresencePackageTuple* t = CvlVector_CvlPresencePackageTupleAt(CvlPresencePackagePresenceGetTuples(d.p), 0);
    ASSERT_NE(t, nullptr);
    // The last row has no contact, so the priority getter has to answer null for whatever
    // CvlPresencePackageTupleGetContact gives there.
    const uint32_t* priority = CvlPresencePackageContactGetPriority(CvlPresencePackageTupleGetContact(t));
    const uint32_t* basic = CvlPresencePackageStatusGetBasic(CvlPresencePackageTupleGetStatus(t));
    // Presence is compared first and the value only when both sides have one, so a mismatch is
    // reported instead of dereferencing null.
    EXPECT_EQ(priority != nullptr, row.priority != nullptr) << row.tuple;
    if (priority && row.priority) {
      EXPECT_EQ(*priority, *row.priority) << row.tuple;
    }
    EXPECT_EQ(basic != nullptr, row.basic != nullptr) << row.tuple;
    if (basic && row.basic) {
      EXPECT_EQ(*basic, *row.basic) << row.tuple;
    }
    EXPECT_EQ(Written(d.p, false, true), std::string("<content entity=\"e:1\">") + row.written + "</content>");
  }
}

TEST(CvlPresencePackageTest, DocumentsWithUnknownAttributesOrMissingRequiredPartsAreRefused) {
  testsupport::LogCapture quiet;
  // The first eight texts put one unknown attribute on each kind of element, with note tried both
  // in a tuple and at the top. Then come a missing entity, a missing id, a missing status, a wrong
  // root name and an unclosed root. Unknown child elements are not in this list: they are kept, as
  // the next test shows.
  const char* const refused[] = {
      "<content entity=\"e:1\" mood=\"x\"></content>",
      "<content entity=\"e:1\"><tuple id=\"t\" x=\"1\"><status></status></tuple></content>",
      "<content entity=\"e:1\"><tuple id=\"t\"><status x=\"1\"></status></tuple></content>",
      "<content entity=\"e:1\"><tuple id=\"t\"><status><basic x=\"1\">open</basic></status></tuple></content>",
      "<content entity=\"e:1\"><tuple id=\"t\"><status></status><contact x=\"1\">c:1</contact></tuple></content>",
      "<content entity=\"e:1\"><tuple id=\"t\"><status></status><note x=\"1\">n</note></tuple></content>",
      "<content entity=\"e:1\"><tuple id=\"t\"><status></status><timestamp x=\"1\">n</timestamp></tuple></content>",
      "<content entity=\"e:1\"><note x=\"1\">n</note></content>",
      "<content></content>",
      "<content entity=\"e:1\"><tuple><status></status></tuple></content>",
      // A missing status is noticed where a later child follows it.
      "<content entity=\"e:1\"><tuple id=\"t\"><contact>c:1</contact></tuple></content>",
      "<presence entity=\"e:1\"></presence>",
      "<content entity=\"e:1\">",
  };
  CvlAllocator* alloc = CvlTestAllocatorCreate();
  for (const char* text : refused) {
    EXPECT_EQ(CvlPresencePackagePresenceParseCStr(text, alloc), nullptr) << text;
    // A refusal may come after part of the record has been built, and that part must be freed.
    // Checking after each text ties a leak to the document that caused it.
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc), 0) << text;
  }
  CvlTestAllocatorDestroy(alloc);
  EXPECT_EQ(CvlPresencePackagePresenceParse(nullptr, 0, CvlAllocatorDefault()), nullptr);
  // The text itself is good, so it is the null allocator that makes this fail. The constructors
  // used above do take null, the parser does not.
  EXPECT_EQ(CvlPresencePackagePresenceParseCStr(Golden("empty").c_str(), nullptr), nullptr);
}

TEST(CvlPresencePackageTest, UnknownChildrenAreKeptInTheirPlaces) {
  Parsed d(Golden("kept"));
  ASSERT_NE(d.p, nullptr);
  const CvlPresencePackageTuple* t = CvlVector_CvlPresencePackageTupleAt(CvlPresencePackagePresenceGetTuples(d.p), 0);
  // Each level keeps its own list of unknown children: the tuple, its status and the presence hold
  // one each. The sizes are asserted before entry 0 is read.
  ASSERT_EQ(CvlVector_CvlStringSize(&t->unparsed), 1u);
  EXPECT_STREQ(CvlStringCStr(CvlVector_CvlStringAt(&t->unparsed, 0)), "<geo><lat>1</lat></geo>");
  ASSERT_EQ(CvlVector_CvlStringSize(&t->status.unparsed), 1u);
  // The child is stored as XML text, not as its value, so &amp; stays escaped and can be written
  // back unchanged.
  EXPECT_STREQ(CvlStringCStr(CvlVector_CvlStringAt(&t->status.unparsed, 0)), "<mood kind=\"a&amp;b\">glad</mood>");
  EXPECT_EQ(CvlVector_CvlStringSize(&d.p->unparsed), 1u);
}

// Every writer answers false as soon as the output cannot grow, whichever
// entry of a list meets the failure.
TEST(CvlPresencePackageTest, WritersAnswerFalseWhenTheOutputCannotGrow) {
  // The record is read with the default allocator, so the failures set up below can strike only
  // the output string.
  Parsed d(Golden("full"));
  ASSERT_NE(d.p, nullptr);
  CvlAllocator* alloc = CvlTestAllocatorCreate();
  const auto tuples = [&](CvlString* out) {
    return CvlVector_CvlPresencePackageTupleSerialize(CvlPresencePackagePresenceGetTuples(d.p), "tuple", nullptr,
                                                      nullptr, false, out);
  };
  const auto notes = [&](CvlString* out) {
    return CvlVector_CvlPresencePackageNoteSerialize(CvlPresencePackagePresenceGetNotes(d.p), "note", nullptr,
                                                     nullptr, false, out);
  };
  const auto document = [&](CvlString* out) {
    return CvlPresencePackagePresenceSerializeDocument(d.p, true, false, out);
  };
  for (const auto& write : std::vector<std::function<bool(CvlString*)>>{tuples, notes, document}) {
    // Small steps of growth, so that failures land inside every entry.
    for (long k = 1; k < 200; ++k) {
      // Each round starts with a new, empty string, so the k-th allocation always falls at the
      // same point of the same text.
      CvlString out;
      CvlStringConstruct(&out, alloc);
      CvlTestAllocatorFailAt(alloc, k);
      const bool ok = write(&out);
      // The failure count is read before the injection is switched off, and the switch comes
      // before the string is destructed.
      const bool failed = CvlTestAllocatorFailures(alloc) > 0;
      CvlTestAllocatorNoFailure(alloc);
      CvlStringDestruct(&out);
      // This works both ways: a writer may not claim success for a text that was cut short, nor
      // fail when every allocation succeeded.
      EXPECT_EQ(ok, !failed) << "allocation " << k;
      // A round without a failure means k has passed the last allocation of this writer. One that
      // allocates 5 times fails for k = 1 to 5, succeeds at 6 and stops; 199 is merely the upper
      // bound.
      if (!failed) break;
    }
  }
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc), 0);
  CvlTestAllocatorDestroy(alloc);
}

// The list of roots ends with a null pointer, so roots[1] being null means there is a single root.
// Both getters must hand out the same array, not equal copies.
TEST(CvlPresencePackageTest, TheDocumentRootIsContentOnce) {
  const CvlSchemaParticle* const* roots = CvlPresencePackageGetDocumentRoots();
  ASSERT_NE(roots, nullptr);
  ASSERT_NE(roots[0], nullptr);
  EXPECT_EQ(roots[1], nullptr);
  EXPECT_EQ(roots, CvlPresencePackagePresenceGetDocumentRoot());
}

TEST(CvlPresencePackageTest, XmllintAcceptsEveryGoldenAndTheSchemaWrittenByHand) {
  testsupport::TempDir dir;
  const std::string schema = std::string(NORV_CONFERENCE_XSD_DIR) + "/CvlPresencePackage.xsd";
  for (const char* name : kGoldens) {
    Parsed d(Golden(name));
    ASSERT_NE(d.p, nullptr) << name;
    for (bool withNamespace : {false, true}) {
      const std::string text = Written(d.p, withNamespace, false);
      const std::string file = dir.Write(std::string(name) + ".xml", text);
      EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", file}), 0) << text;
      // The schema is applied to the prefixed form alone, as the plain one does not carry the
      // namespace. "kept" is left out because it holds elements the schema does not know.
      if (withNamespace && std::string(name) != "kept") {
        EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", "--schema", schema, file}), 0) << text;
      }
    }
  }
  // The schema is no rubber stamp: a tuple without a status and an unknown
  // attribute fail it.
  const std::string prefix =
      "<p:content xmlns:p=\"http://ns.norv.invalid/ns/CvlPresencePackage.xsd\" entity=\"e:1\">";
  // The third body has its status but lacks the id, so each text breaks a single rule and a
  // non-zero exit points to that rule.
  for (const std::string body : {"<tuple id=\"t\"></tuple>", "<note x=\"1\">n</note>", "<tuple><status/></tuple>"})
    EXPECT_NE(testsupport::RunProgram({"xmllint", "--noout", "--schema", schema,
                                       dir.Write("bad.xml", prefix + body + "</p:content>")}),
              0)
        << body;
}

TEST(CvlPresencePackageTest, TheCorpusAndItsMutationsPassTheFuzzTarget) {
  testsupport::LogCapture quiet;
  const std::vector<std::string> corpus = fuzzcorpus::Corpus(NORV_PRESENCE_CORPUS_DIR);
  // A wrong or empty directory would make the loops below pass without doing anything; the corpus
  // must hold exactly the 4 goldens.
  ASSERT_EQ(corpus.size(), sizeof kGoldens / sizeof *kGoldens);
  // Pieces for the mutations: lone opening and closing tags that upset the nesting, attributes
  // with a leading space so that they fit inside a tag, and q, an element the format does not
  // know.
  const std::vector<std::string> extra = {"<tuple id=\"x\">", "</tuple>",     "<status>",  "</status>",
                                          "<basic>open</basic>", "<note>",  " lang=\"en\"", " priority=\"07\"",
                                          "<contact>",       "<timestamp>", "<q>r</q>",  " id=\"y\""};
  // The goldens go in unchanged first, then the mutations. The return value is not looked at, so a
  // failure has to be raised inside the target itself.
  for (const std::string& input : corpus)
    PresenceFuzzOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  for (const std::string& input : fuzzcorpus::Mutations(corpus, 6000, extra))
    PresenceFuzzOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace
