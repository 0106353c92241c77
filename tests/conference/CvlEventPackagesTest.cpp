// The participant, selected-participant and mesh packages: golden texts,
// what a focus's document reads as or is refused for, the receivers'
// fallbacks for texts outside a vocabulary, a full roster, and checks by
// others (xmllint and the fuzz target's replay).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FuzzCorpus.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlMeshPackageDocument.h"
#include "conference/cmcp/CvlParticipantPackageDocument.h"
#include "conference/cmcp/CvlSelectedParticipantPackageDocument.h"
#include "platform/kit/CvlTestAllocator.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

// Puts the readers and writers of three conference documents through round trips, exact written
// texts, refused inputs, failing allocations and outside XML tools. Parsed owns a document that a
// test has read, the Write overloads turn a document back into text, and most tests chain the two
// and compare the results. Documents built by hand follow a fixed order: construct a part, copy it
// into its container or parent, destruct the local part, then write and destruct the parent. The
// corpus directory supplies the goldens, the memory sweep, the lxml comparison and the replay
// through the C entry point declared here.
extern "C" int EventPackagesFuzzOneInput(const uint8_t* data, size_t size);

namespace {

// The name is used as it stands, with no extension added. Its prefix and suffix also choose the
// reader and the expected form in other tests, so renaming a corpus file changes how it is
// checked.
std::string Golden(const std::string& name) {
  return testsupport::ReadFile(std::string(NORV_EVENT_PACKAGES_CORPUS_DIR) + "/" + name);
}

// The writer comes in as a function pointer, so the three packages share one path. The text is
// copied by pointer and length before out, which owns the characters, is destructed. A failed
// write is recorded by EXPECT_TRUE but does not stop here, because an ASSERT cannot be used in a
// function that returns a value; the caller then compares whatever was written so far.
template <typename T>
std::string Written(const T* p, bool withNamespace, bool compact,
                    bool (*write)(const T*, bool, bool, CvlString*)) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  EXPECT_TRUE(write(p, withNamespace, compact, &out));
  std::string s(CvlStringCStr(&out), CvlStringLength(&out));
  CvlStringDestruct(&out);
  return s;
}

// The defaults give the compact form without a namespace, so a test that passes no flags expects
// short names such as p, uri and evt. Passing compact as false gives participant, participantUri
// and event instead.
std::string Write(const CvlPartPkgParticipantPackage* p, bool ns = false, bool compact = true) {
  return Written(p, ns, compact, CvlPartPkgParticipantPackageSerializeDocument);
}
std::string Write(const CvlSelPartPkgSelectedParticipantPackage* p, bool ns = false, bool compact = true) {
  return Written(p, ns, compact, CvlSelPartPkgSelectedParticipantPackageSerializeDocument);
}
std::string Write(const CvlMeshPkgMeshPackage* p, bool ns = false, bool compact = true) {
  return Written(p, ns, compact, CvlMeshPkgMeshPackageSerializeDocument);
}

// Owns one read document for the length of a scope. Parse and Delete are template arguments, so a
// document cannot be paired with another package's Delete. An instance must not be copied, since
// both destructors would then delete the same p.
template <typename T, T* (*Parse)(const char*, size_t, CvlAllocator*), void (*Delete)(T*)>
struct Parsed {
  // Several tests pass a temporary string and go on using the document, so the document must not
  // keep pointers into the text.
  explicit Parsed(const std::string& text, CvlAllocator* a = CvlAllocatorDefault())
      : p(Parse(text.data(), text.size(), a)) {}
  // Runs for a refused text too, so Delete has to accept null.
  ~Parsed() { Delete(p); }
  // Null when the text was refused; tests check it before reading through it.
  T* p;
};
using Roster = Parsed<CvlPartPkgParticipantPackage, CvlPartPkgParticipantPackageParse,
                      CvlPartPkgParticipantPackageDelete>;
using Selection =
    Parsed<CvlSelPartPkgSelectedParticipantPackage, CvlSelPartPkgSelectedParticipantPackageParse,
           CvlSelPartPkgSelectedParticipantPackageDelete>;
using Meshes = Parsed<CvlMeshPkgMeshPackage, CvlMeshPkgMeshPackageParse, CvlMeshPkgMeshPackageDelete>;

// The size check comes first because the subtraction would wrap for a string shorter than the
// tail. For "mesh_long" and "_long" the sizes are 9 and 5, so the comparison starts at position 4.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A golden reads, writes back byte for byte in its own form, and the other
// form reads back equal.
template <typename Doc, typename Equal>
void CheckGolden(const std::string& name, bool ns, bool compact, Equal equal) {
  const std::string text = Golden(name);
  Doc d(text);
  // ASSERT_NE returns from this helper alone, so the calling test goes on with its next golden.
  ASSERT_NE(d.p, nullptr) << name;
  EXPECT_EQ(Write(d.p, ns, compact), text) << name;
  // Both flags are flipped at once: a compact golden without a namespace is written long with one,
  // then read again.
  Doc back(Write(d.p, !ns, !compact));
  ASSERT_NE(back.p, nullptr) << name;
  // The two texts differ in names, so the documents are compared rather than the bytes.
  EXPECT_TRUE(equal(back.p, d.p)) << name;
}

TEST(CvlEventPackagesTest, GoldensReadAndWriteBackByteForByte) {
  const std::vector<std::string> corpus = {"participant_full",      "participant_partial_long",
                                           "participant_namespace", "selected",
                                           "selected_empty_long",   "mesh_full",
                                           "mesh_partial_empty",    "mesh_long"};
  for (const std::string& name : corpus) {
    // The suffix tells the form: "_namespace" is compact with a namespace, "_long" is long without
    // one, and a name with neither is compact and plain. A name cannot end in both, so long with a
    // namespace is reached through the flipped form in CheckGolden.
    const bool ns = EndsWith(name, "_namespace");
    const bool compact = !EndsWith(name, "_long");
    // rfind with position 0 can match at the start alone, which makes it a prefix test. A name
    // with neither prefix goes to the mesh reader, so a golden of another kind needs its own
    // branch.
    if (name.rfind("participant", 0) == 0)
      CheckGolden<Roster>(name, ns, compact, CvlPartPkgParticipantPackageEqual);
    else if (name.rfind("selected", 0) == 0)
      CheckGolden<Selection>(name, ns, compact, CvlSelPartPkgSelectedParticipantPackageEqual);
    else
      CheckGolden<Meshes>(name, ns, compact, CvlMeshPkgMeshPackageEqual);
  }
}

TEST(CvlEventPackagesTest, BuiltParticipantPackagesWriteWhatTheFocusSends) {
  CvlPartPkgParticipant part;
  // The code 2 is written as "join" below, and the duration is passed and kept as text, here "0".
  ASSERT_NE(CvlPartPkgParticipantConstructCStr(&part, "scip:a@a.invalid", "A", "conf", "0", 2, nullptr),
            nullptr);
  CvlPartPkgParticipantPackage pkg;
  // A roster needs a participant.
  EXPECT_EQ(CvlPartPkgParticipantPackageConstruct(&pkg, 1, &part, 0, nullptr), nullptr);
  // No destruct follows the refused construct above, so a refusal must leave nothing owned in pkg.
  // Status code 1 is written as "partial".
  ASSERT_NE(CvlPartPkgParticipantPackageConstruct(&pkg, 1, &part, 1, nullptr), nullptr);
  EXPECT_EQ(Write(&pkg, false, false),
            "<content status=\"partial\"><participant><participantUri>scip:a@a.invalid</participantUri>"
            "<displayText>A</displayText><confUri>conf</confUri><duration>0</duration><event>join</event>"
            "</participant></content>");
  // Until it is set, the version attribute is left out, as the first expected text shows. Once set
  // it is written ahead of status, whatever the order of the calls.
  CvlPartPkgParticipantPackageSetVersion(&pkg, CvlPartPkgGetSchemaVersion());
  EXPECT_EQ(Write(&pkg),
            "<content version=\"4\" status=\"partial\"><p><uri>scip:a@a.invalid</uri><dt>A</dt><c>conf</c>"
            "<dur>0</dur><evt>join</evt></p></content>");
  EXPECT_TRUE(CvlPartPkgParticipantPackageIsVersionSupported(&pkg));

  // A source: enabled absent writes nothing, false writes "false".
  CvlPartPkgSource src;
  ASSERT_NE(CvlPartPkgSourceConstructCStr(&src, 5, "video", nullptr), nullptr);
  CvlVector_CvlPartPkgSource sources;
  CvlVector_CvlPartPkgSourceConstruct(&sources, nullptr);
  ASSERT_TRUE(CvlVector_CvlPartPkgSourcePushBack(&sources, &src));
  // The vector holds its own copy of src, so this change does not reach the entry pushed before.
  // That is why the first src element in the expected text has no en child and the second has one.
  CvlPartPkgSourceSetEnabled(&src, false);
  ASSERT_TRUE(CvlVector_CvlPartPkgSourcePushBack(&sources, &src));
  CvlPartPkgSourceDestruct(&src);
  // Points at the package's own copy of the participant. Changing part at this stage would not
  // show in the output.
  CvlPartPkgParticipant* first = CvlVector_CvlPartPkgParticipantAt(&pkg.participant, 0);
  ASSERT_NE(CvlPartPkgParticipantSetSources(first, &sources), nullptr);
  // The package has copied the sources by now, so the local vector can go before the write that
  // shows them.
  CvlVector_CvlPartPkgSourceDestruct(&sources);
  EXPECT_NE(Write(&pkg).find("<evt>join</evt><src id=\"5\" type=\"video\"></src>"
                             "<src id=\"5\" type=\"video\"><en>false</en></src></p>"),
            std::string::npos);
  // A code outside the vocabulary writes an empty status and event.
  CvlPartPkgParticipantPackageSetStatus(&pkg, 0xFFFFFFFFu);
  // The all-ones code matches no event name. The write still succeeds, which Written checks, and
  // the element stays in place with no text.
  CvlPartPkgParticipantSetEvent(first, 0xFFFFFFFFu);
  const std::string odd = Write(&pkg);
  EXPECT_NE(odd.find("status=\"\""), std::string::npos) << odd;
  EXPECT_NE(odd.find("<evt></evt>"), std::string::npos) << odd;
  CvlPartPkgParticipantPackageDestruct(&pkg);
  CvlPartPkgParticipantDestruct(&part);
}

TEST(CvlEventPackagesTest, ParticipantFieldsReadAsTheDocumentSays) {
  // The text stops inside the src element so that the test can close it. Numbers follow C
  // prefixes: "010" is octal and reads as 8, "0x10" as 16 and "012" as 10. The two attributes src
  // does not know are there to show which one is kept.
  const std::string head =
      "<content version=\"010\" seqNo=\"-3\" status=\"full\"><p><uri>u</uri><dt>d</dt><c>c</c>"
      "<dur>PT1S</dur><evt>join</evt><src id=\"0x10\" secondaryId=\"012\" type=\"video\" "
      "other=\"o&amp;1\" another=\"o2\">";
  Roster d(head + "</src></p></content>");
  ASSERT_NE(d.p, nullptr);
  EXPECT_EQ(*CvlPartPkgParticipantPackageGetVersion(d.p), 8);
  EXPECT_EQ(*CvlPartPkgParticipantPackageGetSeqNo(d.p), -3);
  // The version read is 8 while the schema version is 4.
  EXPECT_FALSE(CvlPartPkgParticipantPackageIsVersionSupported(d.p));
  const CvlPartPkgParticipant* part = CvlVector_CvlPartPkgParticipantAt(&d.p->participant, 0);
  const CvlPartPkgSource* src = CvlVector_CvlPartPkgSourceAt(CvlPartPkgParticipantGetSources(part), 0);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(*CvlPartPkgSourceGetId(src), 16u);
  EXPECT_EQ(*CvlPartPkgSourceGetSecondaryId(src), 10u);
  // An absent en child gives a null pointer, which is distinct from a pointer to false.
  EXPECT_EQ(CvlPartPkgSourceGetEnabled(src), nullptr);
  // The later unknown attribute replaces the earlier one.
  EXPECT_STREQ(CvlPartPkgSourceGetUnparsedAttrCStr(src), "o2");
  // Numbers go back out in decimal whatever base they were read in, and the kept attribute is
  // written as unparsedAttr rather than under its old name.
  EXPECT_NE(Write(d.p).find("<src id=\"16\" secondaryId=\"10\" type=\"video\" unparsedAttr=\"o2\"></src>"),
            std::string::npos);

  struct Row {
    const char* version;  // NULL: no version attribute
    bool supported;
  };
  // Support means the version equals 4 as a number: "0x4" passes, 3 and 5 are both turned down,
  // and a document without a version counts as unsupported although it reads.
  for (const Row& row :
       {Row{nullptr, false}, Row{"3", false}, Row{"4", true}, Row{"0x4", true}, Row{"5", false}}) {
    std::string text = "<content";
    if (row.version) text += std::string(" version=\"") + row.version + "\"";
    Roster r(
        text +
        " status=\"partial\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>leave</evt></p></content>");
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(CvlPartPkgParticipantPackageIsVersionSupported(r.p), row.supported)
        << (row.version ? row.version : "-");
  }
  // Null is a valid argument and counts as unsupported.
  EXPECT_FALSE(CvlPartPkgParticipantPackageIsVersionSupported(nullptr));
}

TEST(CvlEventPackagesTest, SelectedParticipantsReadAndWriteAsTheFocusMeansThem) {
  Selection d(Golden("selected"));
  ASSERT_NE(d.p, nullptr);
  const CvlVector_CvlSelPartPkgSelectedParticipant* list =
      CvlSelPartPkgSelectedParticipantPackageGetSelectedParticipants(d.p);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(CvlVector_CvlSelPartPkgSelectedParticipantSize(list), 3u);
  const CvlSelPartPkgSelectedParticipant* third = CvlVector_CvlSelPartPkgSelectedParticipantAt(list, 2);
  // The value is held unescaped, with a plain ampersand; escaping is applied again on writing.
  EXPECT_STREQ(CvlSelPartPkgSelectedParticipantGetValueCStr(third), "scip:cy@a.invalid&x");
  EXPECT_EQ(CvlSelPartPkgSelectedParticipantGetActive(third), nullptr);
  const CvlSelPartPkgSelectedParticipant* second = CvlVector_CvlSelPartPkgSelectedParticipantAt(list, 1);
  // The second participant says active is false and the third says nothing. The getter keeps these
  // apart by returning a pointer to false or null, so callers must test the pointer first.
  ASSERT_NE(CvlSelPartPkgSelectedParticipantGetActive(second), nullptr);
  EXPECT_FALSE(*CvlSelPartPkgSelectedParticipantGetActive(second));
  EXPECT_EQ(*CvlSelPartPkgSelectedParticipantGetGeneration(second), 9u);
  EXPECT_TRUE(CvlSelPartPkgSelectedParticipantPackageIsVersionSupported(d.p));

  Selection empty(Golden("selected_empty_long"));
  ASSERT_NE(empty.p, nullptr);
  // A document with no selected participants gives a null list, not an empty one.
  EXPECT_EQ(CvlSelPartPkgSelectedParticipantPackageGetSelectedParticipants(empty.p), nullptr);

  // Built as the focus builds it; an unknown attribute is written after
  // generation, escaped; "TRUE" in any case reads as true.
  CvlSelPartPkgSelectedParticipantPackage pkg;
  // The conference is all that a new package needs. Version and list stay absent until set, so the
  // first text has just the c element.
  ASSERT_NE(CvlSelPartPkgSelectedParticipantPackageConstructCStr(&pkg, "c&1", nullptr), nullptr);
  EXPECT_EQ(Write(&pkg), "<content><c>c&amp;1</c></content>");
  CvlSelPartPkgSelectedParticipant sp;
  ASSERT_NE(CvlSelPartPkgSelectedParticipantConstruct(&sp, 0, nullptr), nullptr);
  CvlSelPartPkgSelectedParticipantSetValueCStr(&sp, "u&v");
  CvlSelPartPkgSelectedParticipantSetActive(&sp, true);
  CvlSelPartPkgSelectedParticipantSetUnparsedAttrCStr(&sp, "a\"b");
  CvlVector_CvlSelPartPkgSelectedParticipant sps;
  CvlVector_CvlSelPartPkgSelectedParticipantConstruct(&sps, nullptr);
  ASSERT_TRUE(CvlVector_CvlSelPartPkgSelectedParticipantPushBack(&sps, &sp));
  // The vector took a copy, so sp can be destructed before the package is built. The same holds
  // for sps once the setter has run.
  CvlSelPartPkgSelectedParticipantDestruct(&sp);
  ASSERT_NE(CvlSelPartPkgSelectedParticipantPackageSetSelectedParticipants(&pkg, &sps), nullptr);
  CvlVector_CvlSelPartPkgSelectedParticipantDestruct(&sps);
  CvlSelPartPkgSelectedParticipantPackageSetVersion(&pkg, CvlSelPartPkgGetSchemaVersion());
  // Generation is written even when it is 0, unlike active, which is left out when unset. The
  // quote inside the attribute and the ampersand in the text both come out escaped.
  EXPECT_EQ(Write(&pkg),
            "<content version=\"2\"><c>c&amp;1</c><sp active=\"true\" generation=\"0\" "
            "unparsedAttr=\"a&quot;b\">u&amp;v</sp></content>");
  CvlSelPartPkgSelectedParticipantPackageDestruct(&pkg);

  // Has no version attribute, which is why the last check expects it to be unsupported, and its
  // unknown attribute x must come back through the unparsed attribute getter.
  Selection upper("<content><c>c</c><sp active=\"TRUE\" generation=\"1\" x=\"y\">u</sp></content>");
  ASSERT_NE(upper.p, nullptr);
  const CvlSelPartPkgSelectedParticipant* u = CvlVector_CvlSelPartPkgSelectedParticipantAt(
      CvlSelPartPkgSelectedParticipantPackageGetSelectedParticipants(upper.p), 0);
  EXPECT_TRUE(*CvlSelPartPkgSelectedParticipantGetActive(u));
  EXPECT_STREQ(CvlSelPartPkgSelectedParticipantGetUnparsedAttrCStr(u), "y");
  EXPECT_FALSE(CvlSelPartPkgSelectedParticipantPackageIsVersionSupported(upper.p));
}

TEST(CvlEventPackagesTest, MeshesReadAndWriteAsTheFocusMeansThem) {
  CvlMeshPkgMeshPackage pkg;
  // Status code 1 alone must give the same bytes as the golden, so a mesh package without meshes
  // can be written, whereas a roster must have a participant.
  ASSERT_NE(CvlMeshPkgMeshPackageConstruct(&pkg, 1, nullptr), nullptr);
  EXPECT_EQ(Write(&pkg), Golden("mesh_partial_empty"));
  EXPECT_FALSE(CvlMeshPkgMeshPackageIsVersionSupported(&pkg));
  CvlMeshPkgMesh mesh;
  // Event code 0 is written as "remove".
  ASSERT_NE(CvlMeshPkgMeshConstructCStr(&mesh, "m1", 0, nullptr), nullptr);
  CvlVector_CvlMeshPkgMesh meshes;
  CvlVector_CvlMeshPkgMeshConstruct(&meshes, nullptr);
  ASSERT_TRUE(CvlVector_CvlMeshPkgMeshPushBack(&meshes, &mesh));
  CvlMeshPkgMeshDestruct(&mesh);
  ASSERT_NE(CvlMeshPkgMeshPackageSetMeshes(&pkg, &meshes), nullptr);
  CvlVector_CvlMeshPkgMeshDestruct(&meshes);
  EXPECT_EQ(Write(&pkg), "<content status=\"partial\"><p><id>m1</id><evt>remove</evt></p></content>");
  // The long form changes the element names, p to meshes and evt to event, and nothing else.
  EXPECT_EQ(Write(&pkg, false, false),
            "<content status=\"partial\"><meshes><id>m1</id><event>remove</event></meshes></content>");
  CvlMeshPkgMeshPackageDestruct(&pkg);

  Meshes d(Golden("mesh_full"));
  ASSERT_NE(d.p, nullptr);
  EXPECT_EQ(CvlMeshPkgMeshPackageGetVersion(d.p), nullptr);
  EXPECT_FALSE(CvlMeshPkgMeshPackageIsVersionSupported(d.p));
  const CvlMeshPkgMesh* m = CvlVector_CvlMeshPkgMeshAt(CvlMeshPkgMeshPackageGetMeshes(d.p), 0);
  const CvlMeshPkgFocus* second = CvlVector_CvlMeshPkgFocusAt(CvlMeshPkgMeshGetFoci(m), 1);
  // An empty display text that is present in the document reads as an empty string, not as null,
  // so "present but empty" survives a read.
  ASSERT_NE(CvlMeshPkgFocusGetDisplayText(second), nullptr);
  EXPECT_STREQ(CvlMeshPkgFocusGetDisplayTextCStr(second), "");
  Meshes long_(Golden("mesh_long"));
  ASSERT_NE(long_.p, nullptr);
  EXPECT_TRUE(CvlMeshPkgMeshPackageIsVersionSupported(long_.p));

  // Unknown children come back rebuilt after the known ones, unknown
  // attributes as unparsedAttr.
  Meshes kept(
      "<content status=\"full\" z=\"1\"><p q=\"2\"><id>m</id><f><id>f</id><evt>join</evt><ct>c1</ct>"
      "<geo a='1'>x&gt;y</geo></f><evt>add</evt><w/></p><tail>t</tail></content>");
  // Rebuilding follows the parsed content, not the source text: single quotes become double, the
  // empty w element is written with an end tag, and the escaped greater-than sign comes out plain,
  // which XML allows in text. The names z and q are lost, and just their values remain.
  ASSERT_NE(kept.p, nullptr);
  EXPECT_EQ(Write(kept.p),
            "<content status=\"full\" unparsedAttr=\"1\"><p unparsedAttr=\"2\"><id>m</id><f><id>f</id>"
            "<evt>join</evt><ct>c1</ct><geo a=\"1\">x>y</geo></f><evt>add</evt><w></w></p>"
            "<tail>t</tail></content>");
}

// An enumeration text outside its list reads as a code outside the list,
// never as the list's first entry, and each receiver's fallback applies.
TEST(CvlEventPackagesTest, UnknownEnumerationTextsTakeTheReceiversFallbacks) {
  // Pairs a text with the code the reader stores for it and the code a receiver acts on after
  // applying its fallback. The two differ just for texts outside the vocabulary.
  struct Row {
    const char* text;
    uint32_t stored;
    uint32_t received;
  };
  // The code the readers store for an unknown text. Being all ones, it cannot be mistaken for
  // entry 0 of a list.
  const uint32_t kNone = 0xFFFFFFFFu;
  // Matching is case-sensitive, so "Join" is as unknown as the empty text. For participants the
  // fallback is code 1, "update".
  const Row participantEvents[] = {
      {"leave", 0, 0}, {"update", 1, 1}, {"join", 2, 2}, {"Join", kNone, 1}, {"", kNone, 1}};
  for (const Row& row : participantEvents) {
    Roster d(std::string("<content status=\"bogus\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>") +
             row.text + "</evt></p></content>");
    ASSERT_NE(d.p, nullptr) << row.text;
    const uint32_t evt =
        *CvlPartPkgParticipantGetEvent(CvlVector_CvlPartPkgParticipantAt(&d.p->participant, 0));
    EXPECT_EQ(evt, row.stored) << row.text;
    EXPECT_EQ(CvlPartPkgParticipantEventAsReceived(evt), row.received) << row.text;
    EXPECT_EQ(*CvlPartPkgParticipantPackageGetStatus(d.p), kNone);
    // An unknown status is taken as code 1, which is "partial".
    EXPECT_EQ(CvlPartPkgParticipantPackageStatusAsReceived(*CvlPartPkgParticipantPackageGetStatus(d.p)), 1u);
  }
  // Codes belong to their own list: "update" is 1 for a participant but 2 for a mesh, and "join"
  // is 2 for a participant but 1 for a focus. Unknown mesh and focus events fall back to 0,
  // "remove" and "leave", not to an update.
  const Row meshEvents[] = {{"remove", 0, 0}, {"add", 1, 1}, {"update", 2, 2}, {"Add", kNone, 0}};
  const Row focusEvents[] = {{"leave", 0, 0}, {"join", 1, 1}, {"joined", kNone, 0}};
  for (const Row& row : meshEvents) {
    Meshes d(std::string("<content status=\"full\"><p><id>m</id><evt>") + row.text + "</evt></p></content>");
    ASSERT_NE(d.p, nullptr) << row.text;
    const uint32_t evt =
        *CvlMeshPkgMeshGetEvent(CvlVector_CvlMeshPkgMeshAt(CvlMeshPkgMeshPackageGetMeshes(d.p), 0));
    EXPECT_EQ(evt, row.stored) << row.text;
    EXPECT_EQ(CvlMeshPkgMeshEventAsReceived(evt), row.received) << row.text;
  }
  for (const Row& row : focusEvents) {
    // The mesh's own event is a valid "add" here, so a wrong result can come from the focus event
    // or the bad status alone.
    Meshes d(std::string("<content status=\"x\"><p><id>m</id><f><id>f</id><evt>") + row.text +
             "</evt></f><evt>add</evt></p></content>");
    ASSERT_NE(d.p, nullptr) << row.text;
    const CvlMeshPkgMesh* m = CvlVector_CvlMeshPkgMeshAt(CvlMeshPkgMeshPackageGetMeshes(d.p), 0);
    const uint32_t evt = *CvlMeshPkgFocusGetEvent(CvlVector_CvlMeshPkgFocusAt(CvlMeshPkgMeshGetFoci(m), 0));
    EXPECT_EQ(evt, row.stored) << row.text;
    EXPECT_EQ(CvlMeshPkgFocusEventAsReceived(evt), row.received) << row.text;
    EXPECT_EQ(CvlMeshPkgMeshPackageStatusAsReceived(*CvlMeshPkgMeshPackageGetStatus(d.p)), 1u);
  }
}

TEST(CvlEventPackagesTest, RejectedDocumentsLeaveNothingBehind) {
  testsupport::LogCapture quiet;
  // A complete participant body. Wrapped in p under a content root with a status it would read, so
  // a row that uses it is refused for what that row adds or leaves out.
  const std::string p = "<uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt>";
  // The rows cover a roster with no participant, an absent status, unknown attributes and
  // children, required children or attributes left out, a text that ends early and a wrong root.
  // An unknown attribute is refused on p and id, although on src it is kept, as the reading test
  // above shows.
  const std::vector<std::string> rosters = {
      "<content status=\"full\"></content>",
      "<content status=\"full\"><unknown></unknown></content>",
      "<content><p>" + p + "</p></content>",
      "<content status=\"full\"><p x=\"1\">" + p + "</p></content>",
      "<content status=\"full\"><p>" + p + "<more></more></p></content>",
      "<content "
      "status=\"full\"><p><uri>u</uri><dt>d</dt><id><n>a</n><v>1</v><w>2</w></id><c>c</c><dur>0</dur>"
      "<evt>join</evt></p></content>",
      "<content status=\"full\"><p><uri>u</uri><dt>d</dt><id "
      "x=\"1\"><n>a</n><v>1</v></id><c>c</c><dur>0</dur>"
      "<evt>join</evt></p></content>",
      "<content status=\"full\"><p>" + p + "<src type=\"video\"></src></p></content>",
      "<content status=\"full\"><p>" + p + "<src id=\"1\"></src></p></content>",
      "<content status=\"full\"><p>" + p +
          "<src id=\"1\" type=\"v\"><prop><nm>a</nm><val>b</val><x/></prop>"
          "</src></p></content>",
      "<content status=\"full\"><p><uri>u</uri><c>c</c><dur>0</dur><evt>join</evt></p></content>",
      "<content status=\"full\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur></p></content>",
      "<content status=\"full\"><p><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt></p></content>",
      "<content status=\"full\"><p>" + p + "</p>",
      "<roster status=\"full\"><p>" + p + "</p></roster>",
  };
  // The first two rows lack the conference, the third lacks generation, and the last puts an
  // element inside sp, which holds text only.
  const std::vector<std::string> selections = {
      "<content version=\"2\"></content>",
      "<content><sp generation=\"0\">u</sp></content>",
      "<content><c>c</c><sp>u</sp></content>",
      "<content><c>c</c><sp generation=\"0\">u<b>x</b></sp></content>",
  };
  // In turn these lack the status, a mesh's event, a mesh's id, a focus's id and a focus's event.
  // Unknown children are not listed because the mesh reader keeps them.
  const std::vector<std::string> meshes = {
      "<content></content>",
      "<content status=\"full\"><p><id>m</id></p></content>",
      "<content status=\"full\"><p><evt>add</evt></p></content>",
      "<content status=\"full\"><p><id>m</id><f><evt>join</evt></f><evt>add</evt></p></content>",
      "<content status=\"full\"><p><id>m</id><f><id>f</id></f><evt>add</evt></p></content>",
  };
  // One allocator serves all the rows. The count of live blocks is checked after each read, so a
  // leak is first reported with the text that caused it.
  CvlAllocator* alloc = CvlTestAllocatorCreate();
  for (const std::string& text : rosters) {
    EXPECT_EQ(CvlPartPkgParticipantPackageParse(text.data(), text.size(), alloc), nullptr) << text;
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc), 0) << text;
  }
  for (const std::string& text : selections) {
    EXPECT_EQ(CvlSelPartPkgSelectedParticipantPackageParse(text.data(), text.size(), alloc), nullptr) << text;
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc), 0) << text;
  }
  for (const std::string& text : meshes) {
    EXPECT_EQ(CvlMeshPkgMeshPackageParse(text.data(), text.size(), alloc), nullptr) << text;
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc), 0) << text;
  }
  CvlTestAllocatorDestroy(alloc);
  EXPECT_EQ(CvlPartPkgParticipantPackageParse(nullptr, 0, CvlAllocatorDefault()), nullptr);
  // The golden itself reads well elsewhere, so the null allocator is what makes this read fail.
  // CvlStringConstruct, by contrast, is given null in many places here.
  EXPECT_EQ(CvlSelPartPkgSelectedParticipantPackageParseCStr(Golden("selected").c_str(), nullptr), nullptr);
  EXPECT_EQ(CvlMeshPkgMeshPackageParseCStr(nullptr, CvlAllocatorDefault()), nullptr);
}

// Every document writer answers false as soon as the output cannot grow,
// wherever in the document the failure lands, and leaves nothing behind.
TEST(CvlEventPackagesTest, WritersAnswerFalseWhenTheOutputCannotGrow) {
  // The documents use the default allocator, so the failures injected later cannot touch them and
  // the block count covers the output alone.
  Roster roster(Golden("participant_full"));
  Selection selection(Golden("selected"));
  Meshes meshes(Golden("mesh_full"));
  ASSERT_TRUE(roster.p && selection.p && meshes.p);
  // The flags ask for the long form with a namespace, whose longer names give the output more text
  // to grow through. The lambdas refer to the documents above, which must outlive them.
  const std::vector<std::function<bool(CvlString*)>> writers = {
      [&](CvlString* out) {
        return CvlPartPkgParticipantPackageSerializeDocument(roster.p, true, false, out);
      },
      [&](CvlString* out) {
        return CvlSelPartPkgSelectedParticipantPackageSerializeDocument(selection.p, true, false, out);
      },
      [&](CvlString* out) { return CvlMeshPkgMeshPackageSerializeDocument(meshes.p, true, false, out); },
  };
  CvlAllocator* alloc = CvlTestAllocatorCreate();
  for (size_t w = 0; w < writers.size(); ++w) {
    bool reachedTheEnd = false;
    // Sweeps the failure through the write: the first, then the second allocation fails, and so on
    // until a write ends without meeting the failure. With three allocations in a write, k from 1
    // to 3 fail and k = 4 ends the loop.
    for (long k = 1; k < 400 && !reachedTheEnd; ++k) {
      CvlString out;
      CvlStringConstruct(&out, alloc);
      // Armed after the output is constructed, so that the failure falls within the write.
      CvlTestAllocatorFailAt(alloc, k);
      const bool ok = writers[w](&out);
      const bool failed = CvlTestAllocatorFailures(alloc) > 0;
      // Disarmed before the destruct, so clean-up runs with an allocator that works again.
      CvlTestAllocatorNoFailure(alloc);
      CvlStringDestruct(&out);
      // Checks both directions: a failed allocation must not be reported as success, and a write
      // must not answer false without one.
      EXPECT_EQ(ok, !failed) << "writer " << w << ", allocation " << k;
      reachedTheEnd = !failed;
    }
    // Fails if the bound on k ended the loop first, in which case later allocations were not
    // tried. A golden that grows may need a higher bound.
    EXPECT_TRUE(reachedTheEnd) << "writer " << w;
  }
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc), 0);
  CvlTestAllocatorDestroy(alloc);
}

// Memory running out anywhere in a read gives no document and leaves no
// block behind.
TEST(CvlEventPackagesTest, ReadsThatRunOutOfMemoryLeaveNothingBehind) {
  testsupport::LogCapture quiet;
  CvlAllocator* alloc = CvlTestAllocatorCreate();
  // Picks the reader from a tag found in the text, since a corpus entry comes without its name. A
  // plain c element would not do as a mark, because participants have one too. Tags are found in
  // the namespace form as well, as the root alone carries a prefix. The document is deleted before
  // returning, so blocks still live afterwards are leaks.
  const auto reads = [&](const std::string& text) -> bool {
    if (text.find("<sp") != std::string::npos || text.find("<conference>") != std::string::npos) {
      auto* d = CvlSelPartPkgSelectedParticipantPackageParse(text.data(), text.size(), alloc);
      CvlSelPartPkgSelectedParticipantPackageDelete(d);
      return d != nullptr;
    }
    if (text.find("<uri>") != std::string::npos || text.find("<participantUri>") != std::string::npos) {
      auto* d = CvlPartPkgParticipantPackageParse(text.data(), text.size(), alloc);
      CvlPartPkgParticipantPackageDelete(d);
      return d != nullptr;
    }
    auto* d = CvlMeshPkgMeshPackageParse(text.data(), text.size(), alloc);
    CvlMeshPkgMeshPackageDelete(d);
    return d != nullptr;
  };
  for (const std::string& text : fuzzcorpus::Corpus(NORV_EVENT_PACKAGES_CORPUS_DIR)) {
    bool read = false;
    // The same sweep as for the writers, with a higher bound. Reading stops at the first k that
    // the read does not reach.
    for (long k = 1; k < 2000 && !read; ++k) {
      CvlTestAllocatorFailAt(alloc, k);
      read = reads(text);
      const bool failed = CvlTestAllocatorFailures(alloc) > 0;
      CvlTestAllocatorNoFailure(alloc);
      EXPECT_EQ(read, !failed) << text << " allocation " << k;
      // Checked after the successful read as well, which shows that Delete gives back the whole
      // document.
      EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc), 0) << text << " allocation " << k;
    }
    // Holds each corpus file to being a readable document; one that is refused without an
    // allocation failure, or needs more allocations than the bound allows, fails here.
    EXPECT_TRUE(read) << text;
  }
  CvlTestAllocatorDestroy(alloc);
}

TEST(CvlEventPackagesTest, EachPackageHasOneContentRoot) {
  // The root lists end with a null entry, so one root means entry 0 is set and entry 1 is null.
  for (const CvlSchemaParticle* const* roots :
       {CvlPartPkgGetDocumentRoots(), CvlSelPartPkgGetDocumentRoots(), CvlMeshPkgGetDocumentRoots()}) {
    ASSERT_NE(roots, nullptr);
    ASSERT_NE(roots[0], nullptr);
    EXPECT_EQ(roots[1], nullptr);
  }
  // These numbers also stand as literals in the expected texts above and in the big roster below,
  // so raising a schema version means changing them together.
  EXPECT_EQ(CvlPartPkgGetSchemaVersion(), 4);
  EXPECT_EQ(CvlSelPartPkgGetSchemaVersion(), 2);
  EXPECT_EQ(CvlMeshPkgGetSchemaVersion(), 2);
}

// The event text of a notify, carried in a commands document as the focus
// sends it and read back.
std::string ThroughNotify(const std::string& event) {
  // Built from the inside out: notify, body, command, commands. A part is destructed once the next
  // one holds its copy. EXPECT is used throughout because the function returns a string.
  CvlCmcpNotify n;
  EXPECT_NE(CvlCmcpNotifyConstructCStr(&n, "conf", "participant", event.c_str(), "dummyEtag", nullptr),
            nullptr);
  CvlCmcpCommandBody body;
  CvlCmcpCommandBodyConstructDefault(&body, nullptr);
  EXPECT_NE(CvlCmcpCommandBodySetNotify(&body, &n), nullptr);
  CvlCmcpNotifyDestruct(&n);
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, 3, nullptr);
  CvlCmcpCommand command;
  EXPECT_NE(CvlCmcpCommandConstruct(&command, &id, &body, nullptr), nullptr);
  CvlProtocolDialogIdDestruct(&id);
  CvlCmcpCommandBodyDestruct(&body);
  CvlCmcpCommands doc;
  EXPECT_NE(
      CvlCmcpCommandsConstructCStr(&doc, "focus", &command, 1, CvlCmcpCommandsGetSchemaVersion(), nullptr),
      nullptr);
  CvlCmcpCommandDestruct(&command);
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  // The event is itself XML, so it has to be escaped here and unescaped by the read below for the
  // text to come back unchanged.
  EXPECT_TRUE(CvlCmcpCommandsSerializeDocument(&doc, false, true, &out));
  CvlCmcpCommandsDestruct(&doc);
  CvlCmcpCommands* back =
      CvlCmcpCommandsParse(CvlStringCStr(&out), CvlStringLength(&out), CvlAllocatorDefault());
  CvlStringDestruct(&out);
  // This text equals no roster, so a refused document fails the caller's comparison instead of
  // being read through null.
  if (!back) return "(refused)";
  // Copied into a string before the document that owns the characters is deleted.
  const std::string text = CvlCmcpNotifyGetEventCStr(CvlCmcpCommandBodyGetNotify(&back->command.begin->body));
  CvlCmcpCommandsDelete(back);
  return text;
}

// A full roster of 500 participants with two sources each, written compact
// into the reserve the focus makes, reads back equal, also after travelling
// as the event text of a notify.
TEST(CvlEventPackagesTest, AFullRosterOfFiveHundredReads) {
  const size_t n = 500;
  // Gives contiguous storage that the loop constructs in place. The vector knows nothing of the
  // participants' own memory, so each element is destructed by hand once the package has its copy.
  std::vector<CvlPartPkgParticipant> parts(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string uri = "scip:participant" + std::to_string(i) + "@meeting.example.invalid";
    ASSERT_NE(CvlPartPkgParticipantConstructCStr(&parts[i], uri.c_str(),
                                                 ("Participant number " + std::to_string(i)).c_str(), "conf",
                                                 "0", 2, nullptr),
              nullptr);
    CvlVector_CvlPartPkgSource sources;
    CvlVector_CvlPartPkgSourceConstruct(&sources, nullptr);
    for (uint32_t k = 0; k < 2; ++k) {
      CvlPartPkgSource s;
      // Ids are distinct over the whole roster: participant 3 gets 6 and 7, and the last gets 998
      // and 999. The even id is the video source and the odd one the audio source.
      CvlPartPkgSourceConstructCStr(&s, static_cast<uint32_t>(i * 2 + k), k ? "audio" : "video", nullptr);
      CvlPartPkgSourceSetNameCStr(&s, k ? "microphone" : "camera");
      CvlPartPkgSourceSetEnabled(&s, true);
      ASSERT_TRUE(CvlVector_CvlPartPkgSourcePushBack(&sources, &s));
      CvlPartPkgSourceDestruct(&s);
    }
    CvlPartPkgParticipantSetSources(&parts[i], &sources);
    CvlVector_CvlPartPkgSourceDestruct(&sources);
  }
  CvlPartPkgParticipantPackage pkg;
  ASSERT_NE(CvlPartPkgParticipantPackageConstruct(&pkg, 0, parts.data(), n, nullptr), nullptr);
  for (CvlPartPkgParticipant& p : parts) CvlPartPkgParticipantDestruct(&p);
  CvlPartPkgParticipantPackageSetVersion(&pkg, 4);
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  // Comes to 151024 for 500 participants.
  ASSERT_TRUE(CvlStringReserve(&out, 1024 + 300 * n));
  ASSERT_TRUE(CvlPartPkgParticipantPackageSerializeDocument(&pkg, false, true, &out));
  // Keeps the test honest about size: the roster must take over 200 characters per participant on
  // average, so what follows does work on a large text.
  EXPECT_GT(CvlStringLength(&out), 100000u);
  Roster back(std::string(CvlStringCStr(&out), CvlStringLength(&out)));
  ASSERT_NE(back.p, nullptr);
  EXPECT_TRUE(CvlPartPkgParticipantPackageEqual(back.p, &pkg));
  const std::string roster(CvlStringCStr(&out), CvlStringLength(&out));
  // Starts here so that it catches messages from the trip through the notify alone, and none are
  // expected. The front() below is evaluated just when the check fails, when there is a message to
  // show.
  testsupport::LogCapture log;
  const std::string carried = ThroughNotify(roster);
  EXPECT_TRUE(log.Texts().empty()) << log.Texts().front();
  EXPECT_EQ(carried.size(), roster.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of more than 100000
  // characters. The size check before it gives a short first clue.
  EXPECT_TRUE(carried == roster);
  Roster again(carried);
  ASSERT_NE(again.p, nullptr);
  EXPECT_TRUE(CvlPartPkgParticipantPackageEqual(again.p, &pkg));
  CvlStringDestruct(&out);
  CvlPartPkgParticipantPackageDestruct(&pkg);
}

// A golden in its long form under the namespace; empty when it does not read.
std::string LongWithNamespace(const std::string& name, const std::string& text) {
  // The name's prefix chooses the reader, by the same rule as in the golden test, so a new kind of
  // golden needs a branch in both.
  if (name.rfind("participant", 0) == 0) {
    Roster d(text);
    return d.p ? Write(d.p, true, false) : "";
  }
  if (name.rfind("selected", 0) == 0) {
    Selection d(text);
    return d.p ? Write(d.p, true, false) : "";
  }
  Meshes d(text);
  return d.p ? Write(d.p, true, false) : "";
}

TEST(CvlEventPackagesTest, XmllintAcceptsEveryGoldenAndTheSchemasWrittenByHand) {
  testsupport::TempDir dir;
  const std::string xsd = NORV_CONFERENCE_XSD_DIR;
  struct Row {
    const char* golden;
    const char* schema;  // NULL: kept unknown children, which no schema allows
  };
  const Row rows[] = {
      {"participant_full", "CvlParticipantPackage.xsd"},
      {"participant_namespace", "CvlParticipantPackage.xsd"},
      {"participant_partial_long", nullptr},
      {"selected", "CvlSelectedParticipantPackage.xsd"},
      {"selected_empty_long", "CvlSelectedParticipantPackage.xsd"},
      {"mesh_full", "CvlMeshPackage.xsd"},
      {"mesh_partial_empty", "CvlMeshPackage.xsd"},
      {"mesh_long", "CvlMeshPackage.xsd"},
  };
  for (const Row& row : rows) {
    const std::string text = Golden(row.golden);
    // Checks that the golden as stored is well-formed XML, whatever form it is in. This runs for
    // the row without a schema too.
    EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", dir.Write("golden.xml", text)}), 0)
        << row.golden;
    if (!row.schema) continue;
    // The schemas hold the long names under the namespace.
    const std::string longForm = LongWithNamespace(row.golden, text);
    // An empty text means the golden did not read. Stopping here keeps that apart from a text that
    // the schema turns down.
    ASSERT_FALSE(longForm.empty()) << row.golden;
    EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", "--schema", xsd + "/" + row.schema,
                                       dir.Write("long.xml", longForm)}),
              0)
        << longForm;
  }
  // The schemas are no rubber stamps: documents the readers refuse fail them.
  const struct {
    // The root member is the namespace URI bound to the prefix x. The document member starts
    // inside the root's start tag, so it must supply the closing bracket. The rows show a roster
    // with no participant, a source with no id, a selected participant with no generation, an
    // event in the wrong case, and foci placed after the event.
    const char* schema;
    const char* root;
    const char* document;
  } bad[] = {
      {"CvlParticipantPackage.xsd", "http://ns.norv.invalid/ns/CvlParticipantPackage.xsd",
       " status=\"full\">"},
      {"CvlParticipantPackage.xsd", "http://ns.norv.invalid/ns/CvlParticipantPackage.xsd",
       " status=\"full\"><participant><participantUri>u</participantUri><displayText>d</displayText>"
       "<confUri>c</confUri><duration>0</duration><event>update</event><source type=\"v\"/></participant>"},
      {"CvlSelectedParticipantPackage.xsd", "http://ns.norv.invalid/ns/CvlSelectedParticipantPackage.xsd",
       "><conference>c</conference><selectedParticipant>u</selectedParticipant>"},
      {"CvlMeshPackage.xsd", "http://ns.norv.invalid/ns/CvlMeshPackage.xsd",
       " status=\"full\"><meshes><id>m</id><event>Add</event></meshes>"},
      {"CvlMeshPackage.xsd", "http://ns.norv.invalid/ns/CvlMeshPackage.xsd",
       " status=\"full\"><meshes><id>m</id><event>add</event><foci><id>f</id><event>join</event></foci></"
       "meshes>"},
  };
  for (const auto& b : bad) {
    const std::string doc =
        std::string("<x:content xmlns:x=\"") + b.root + "\"" + b.document + "</x:content>";
    // A program that cannot run or a schema that cannot load would also give a result other than
    // 0. The rows above, which must give 0 with the same schemas, rule that out.
    EXPECT_NE(testsupport::RunProgram(
                  {"xmllint", "--noout", "--schema", xsd + "/" + b.schema, dir.Write("bad.xml", doc)}),
              0)
        << doc;
  }
}

// Debian's lxml reads every written form of every golden: the namespace
// changes the root's name only, long and compact differ in names only, and
// only the root is qualified, under its package's prefix and URI.
TEST(CvlEventPackagesTest, LxmlSeesTheSameTreeInEveryForm) {
  testsupport::LogCapture quiet;  // each golden is tried by the other readers first
  testsupport::TempDir dir;
  // The script gets the report path first, then one job per document as stem, prefix and URI
  // joined by bars, so none of the three may contain a bar. shape() lists the elements in document
  // order with sorted attributes, text and tail; without names it lets long and compact be
  // compared. The suffixes are l or c for long or compact, then n or p for without or with a
  // namespace, so ".lp" is the long form under the namespace.
  std::vector<std::string> args = {"/usr/bin/python3", "-c", R"(
import sys
from lxml import etree

def shape(root, names):
    return [(etree.QName(e).localname if names else None, sorted(e.attrib.items()), e.text or '', e.tail or '')
            for e in root.iter()]

report = open(sys.argv[1], 'w')
bad = 0
for job in sys.argv[2:]:
    stem, prefix, uri = job.split('|')
    t = {k: etree.parse(stem + k).getroot() for k in ('.ln', '.lp', '.cn', '.cp')}
    if shape(t['.ln'], True) != shape(t['.lp'], True) or shape(t['.cn'], True) != shape(t['.cp'], True):
        print(stem, 'namespace changes the tree', file=report); bad += 1
    if shape(t['.ln'], False) != shape(t['.cn'], False):
        print(stem, 'long and compact differ beyond names', file=report); bad += 1
    if t['.lp'].prefix != prefix or t['.lp'].nsmap.get(prefix) != uri or t['.ln'].nsmap:
        print(stem, 'namespace wrong', file=report); bad += 1
    if any(etree.QName(e).namespace for e in t['.lp'].iterdescendants()):
        print(stem, 'a child is qualified', file=report); bad += 1
sys.exit(1 if bad else 0)
)",
                                   dir.path() + "/report"};
  // Writes the four forms of one document and queues its job. The write argument is generic, so
  // each package passes a lambda over its own document type.
  const auto add = [&](const std::string& name, const char* prefix, const char* uri, auto write) {
    for (bool ns : {false, true})
      for (bool compact : {false, true})
        dir.Write(name + (compact ? ".c" : ".l") + (ns ? "p" : "n"), write(ns, compact));
    args.push_back(dir.path() + "/" + name + "|" + prefix + "|" + uri);
  };
  for (const std::string& input : fuzzcorpus::Corpus(NORV_EVENT_PACKAGES_CORPUS_DIR)) {
    // args grows by one entry per document and starts with four, so the names run doc4, doc5 and
    // so on without a clash.
    const std::string name = "doc" + std::to_string(args.size());
    // The readers serve as the test of kind. A mesh or selected text has no valid participant and
    // is refused as a roster, and a mesh text has no conference and is refused as a selection. The
    // variable r stays in scope through the else branches.
    if (Roster r(input); r.p) {
      add(name, CVLPARTICIPANTPACKAGE_PREFIX, CVLPARTICIPANTPACKAGE_NAMESPACE,
          [&](bool ns, bool compact) { return Write(r.p, ns, compact); });
    } else if (Selection s(input); s.p) {
      add(name, CVLSELECTEDPARTICIPANTPACKAGE_PREFIX, CVLSELECTEDPARTICIPANTPACKAGE_NAMESPACE,
          [&](bool ns, bool compact) { return Write(s.p, ns, compact); });
    } else {
      // Last in the chain, so a text that no reader takes stops the test here.
      Meshes m(input);
      ASSERT_NE(m.p, nullptr) << input;
      add(name, CVLMESHPACKAGE_PREFIX, CVLMESHPACKAGE_NAMESPACE,
          [&](bool ns, bool compact) { return Write(m.p, ns, compact); });
    }
  }
  // One run handles all the jobs. The script writes what it finds to the report before it exits
  // with 1, and the report is read just when the check fails.
  EXPECT_EQ(testsupport::RunProgram(args), 0) << testsupport::ReadFile(dir.path() + "/report");
}

TEST(CvlEventPackagesTest, TheCorpusAndItsMutationsPassTheFuzzTarget) {
  testsupport::LogCapture quiet;
  const std::vector<std::string> corpus = fuzzcorpus::Corpus(NORV_EVENT_PACKAGES_CORPUS_DIR);
  // Without this an empty or wrong directory would let the test pass with nothing replayed.
  ASSERT_FALSE(corpus.empty());
  // Pieces handed to Mutations along with the corpus. They use the compact names, and several open
  // or close an element without its partner. The generation "07" has a leading zero, which numbers
  // in these documents may carry.
  const std::vector<std::string> extra = {"<p>",
                                          "</p>",
                                          "<evt>join</evt>",
                                          "<evt>add</evt>",
                                          "<f><id>x</id>",
                                          "</f>",
                                          " status=\"full\"",
                                          " generation=\"07\"",
                                          "<sp generation=\"1\">",
                                          "</sp>",
                                          "<src id=\"1\" type=\"t\">",
                                          "</src>",
                                          "<q>r</q>",
                                          " active=\"0\""};
  // The corpus goes through unchanged before its mutations. The results are not compared with
  // anything, so the test relies on the target itself to stop the program when something is wrong.
  for (const std::string& input : corpus)
    EventPackagesFuzzOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  for (const std::string& input : fuzzcorpus::Mutations(corpus, 6000, extra))
    EventPackagesFuzzOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace
