// The common protocol records, generated from their schema description:
// what they write, how their presence flags, copies and lists behave, and
// what they do when memory runs out.

#include "conference/CvlProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/KitAllocatorFixture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

// Owns one CvlString for a scope. The member is public so that serializers can take its address,
// and the destructor releases it even when a failed ASSERT leaves the test early.
class Out {
 public:
  explicit Out(CvlAllocator* allocator = nullptr) { CvlStringConstruct(&s, allocator); }
  ~Out() { CvlStringDestruct(&s); }
  // Takes the length from the string itself, not from a terminator, so a zero byte inside the
  // output would not cut the text short.
  std::string text() const { return std::string(CvlStringCStr(&s), CvlStringLength(&s)); }
  CvlString s;
};

// A template because each record type has its own serialize function with the same argument order:
// record, element name, prefix, namespace URI, compact flag, destination. The two nulls here ask
// for plain names. A failed write is reported with EXPECT, so the caller still gets whatever text
// was written.
template <typename T, typename Serialize>
std::string Write(const T* record, Serialize serialize, const char* name, bool compact) {
  Out out;
  EXPECT_TRUE(serialize(record, name, nullptr, nullptr, compact, &out.s));
  return out.text();
}

TEST(CvlProtocolTest, DialogIdWritesLocalThenRemoteWhenPresent) {
  CvlProtocolDialogId id;
  ASSERT_TRUE(CvlProtocolDialogIdConstruct(&id, 7, nullptr));
  EXPECT_EQ(CvlProtocolDialogIdGetRemote(&id), nullptr);
  EXPECT_EQ(Write(&id, CvlProtocolDialogIdSerialize, "dialogId", true), "<dialogId><local>7</local></dialogId>");
  // The largest unsigned 32-bit value: it must not come out as -1, nor be taken as a mark for "not
  // set".
  CvlProtocolDialogIdSetRemote(&id, 4294967295u);
  ASSERT_NE(CvlProtocolDialogIdGetRemote(&id), nullptr);
  EXPECT_EQ(*CvlProtocolDialogIdGetRemote(&id), 4294967295u);
  // The compact flag makes no difference for this record, since local and remote have the same
  // names in both forms.
  for (bool compact : {true, false})
    EXPECT_EQ(Write(&id, CvlProtocolDialogIdSerialize, "dialogId", compact),
              "<dialogId><local>7</local><remote>4294967295</remote></dialogId>");
  EXPECT_EQ(CvlProtocolDialogIdGetLocal(nullptr), nullptr);
  CvlProtocolDialogIdDestruct(&id);
}

// A header with a dialog id 7 and, when asked, the focus flag and an
// authentication text.
struct Header {
  // The id is destroyed before the header is used, so the header has to hold its own copy of it.
  explicit Header(CvlAllocator* allocator = nullptr) {
    CvlProtocolDialogId id;
    CvlProtocolDialogIdConstruct(&id, 7, allocator);
    EXPECT_TRUE(CvlProtocolHeaderInfoConstruct(&h, &id, allocator));
    CvlProtocolDialogIdDestruct(&id);
  }
  ~Header() { CvlProtocolHeaderInfoDestruct(&h); }
  // Sets the authentication text; a null algorithm leaves that attribute absent. The ASSERT macros
  // return only from this function, so the calling test carries on after a failure here. As with
  // the dialog id, the header keeps a copy and the local record is destroyed.
  void Auth(const char* value, const char* algorithm) {
    CvlProtocolAuthenticationInfo a;
    ASSERT_TRUE(CvlProtocolAuthenticationInfoConstructCStr(&a, value, nullptr));
    if (algorithm) {
      ASSERT_TRUE(CvlProtocolAuthenticationInfoSetAlgorithmCStr(&a, algorithm));
    }
    ASSERT_TRUE(CvlProtocolHeaderInfoSetAuthinfo(&h, &a));
    CvlProtocolAuthenticationInfoDestruct(&a);
  }
  std::string Document(bool withNamespace, bool compact) {
    Out out;
    EXPECT_TRUE(CvlProtocolHeaderInfoSerializeDocument(&h, withNamespace, compact, &out.s));
    return out.text();
  }
  CvlProtocolHeaderInfo h;
};

TEST(CvlProtocolTest, HeaderDocumentsLongCompactAndWithTheNamespace) {
  Header header;
  EXPECT_EQ(CvlProtocolHeaderInfoGetIsFocus(&header.h), nullptr);
  EXPECT_EQ(header.Document(false, true), "<headerInfo><dialogId><local>7</local></dialogId></headerInfo>");
  // A flag set to false differs from one never set: the attribute is written even though false is
  // also its default in the schema.
  CvlProtocolHeaderInfoSetIsFocus(&header.h, false);
  // The text holds the characters that matter to escaping. In the expected output <, & and the
  // double quote become entities while > stays as it is, so a<b&"c"> turns into
  // a&lt;b&amp;&quot;c&quot;>.
  header.Auth("a<b&\"c\">", "md5");
  EXPECT_EQ(header.Document(false, true),
            "<headerInfo isFocus=\"false\"><dialogId><local>7</local></dialogId>"
            "<auth algorithm=\"md5\">a&lt;b&amp;&quot;c&quot;></auth></headerInfo>");
  // In the long form only auth changes, to authinfo; the names headerInfo, dialogId and local do
  // not depend on the flag.
  EXPECT_EQ(header.Document(false, false),
            "<headerInfo isFocus=\"false\"><dialogId><local>7</local></dialogId>"
            "<authinfo algorithm=\"md5\">a&lt;b&amp;&quot;c&quot;></authinfo></headerInfo>");
  // With the namespace, only the root element carries the prefix; its children stay unprefixed.
  // The xmlns declaration comes before the isFocus attribute.
  EXPECT_EQ(header.Document(true, true),
            "<CvlProtocol:headerInfo xmlns:CvlProtocol=\"" CVLPROTOCOL_NAMESPACE "\" isFocus=\"false\">"
            "<dialogId><local>7</local></dialogId><auth algorithm=\"md5\">a&lt;b&amp;&quot;c&quot;></auth>"
            "</CvlProtocol:headerInfo>");
  // The temporary string only supplies the offset of the last slash. Adding it to the literal
  // gives a pointer to the tail, which is compared as a C string.
  EXPECT_STREQ(CVLPROTOCOL_NAMESPACE + std::string(CVLPROTOCOL_NAMESPACE).rfind('/'), "/CvlProtocol.xsd");
}

TEST(CvlProtocolTest, AssignCopiesAbsenceAssignContentKeepsTheFocusFlag) {
  Header plain, focused;
  CvlProtocolHeaderInfoSetIsFocus(&focused.h, true);
  focused.Auth("secret", "md5");

  // The destination starts with both optional parts set and the source has neither, so the checks
  // show which part each kind of assignment clears: AssignContent drops authinfo but keeps
  // isFocus.
  Header content;
  CvlProtocolHeaderInfoSetIsFocus(&content.h, true);
  content.Auth("old", "sha");
  ASSERT_TRUE(CvlProtocolHeaderInfoAssignContent(&content.h, &plain.h));
  ASSERT_NE(CvlProtocolHeaderInfoGetIsFocus(&content.h), nullptr);
  EXPECT_TRUE(*CvlProtocolHeaderInfoGetIsFocus(&content.h));
  EXPECT_EQ(CvlProtocolHeaderInfoGetAuthinfo(&content.h), nullptr);

  // Same starting state as above, but Assign also clears the focus flag, which leaves the record
  // equal to its source and its document identical.
  Header whole;
  CvlProtocolHeaderInfoSetIsFocus(&whole.h, true);
  whole.Auth("old", "sha");
  ASSERT_TRUE(CvlProtocolHeaderInfoAssign(&whole.h, &plain.h));
  EXPECT_EQ(CvlProtocolHeaderInfoGetIsFocus(&whole.h), nullptr);
  EXPECT_TRUE(CvlProtocolHeaderInfoEqual(&whole.h, &plain.h));
  EXPECT_EQ(whole.Document(false, true), plain.Document(false, true));

  // An optional string absent in the source goes from the destination.
  Header withoutAlgorithm;
  withoutAlgorithm.Auth("v", nullptr);
  // Gives the destination an algorithm first. Without this step the null check after the next
  // assignment would also pass for a field that had never been set.
  ASSERT_TRUE(CvlProtocolHeaderInfoAssign(&whole.h, &focused.h));
  EXPECT_STREQ(CvlProtocolAuthenticationInfoGetAlgorithmCStr(CvlProtocolHeaderInfoGetAuthinfo(&whole.h)), "md5");
  ASSERT_TRUE(CvlProtocolHeaderInfoAssign(&whole.h, &withoutAlgorithm.h));
  EXPECT_EQ(CvlProtocolAuthenticationInfoGetAlgorithm(CvlProtocolHeaderInfoGetAuthinfo(&whole.h)), nullptr);
  EXPECT_STREQ(CvlProtocolAuthenticationInfoGetValueCStr(CvlProtocolHeaderInfoGetAuthinfo(&whole.h)), "v");
  EXPECT_TRUE(CvlProtocolHeaderInfoEqual(&whole.h, &withoutAlgorithm.h));
  EXPECT_FALSE(CvlProtocolHeaderInfoEqual(&whole.h, &focused.h));
}

TEST(CvlProtocolTest, ShowParametersNestTheirSizesAndAnEmptyOneIsAnEmptyElement) {
  CvlProtocolShowParameters p;
  ASSERT_TRUE(CvlProtocolShowParametersConstruct(&p, nullptr));
  EXPECT_EQ(Write(&p, CvlProtocolShowParametersSerialize, "showParameters", true),
            "<showParameters></showParameters>");
  CvlProtocolResolution size;
  // The negative height shows that sizes are written as signed numbers.
  ASSERT_TRUE(CvlProtocolResolutionConstruct(&size, 640, -480, nullptr));
  ASSERT_TRUE(CvlProtocolShowParametersSetWindowSize(&p, &size));
  CvlProtocolShowParametersSetFramesPerSec(&p, 30);
  CvlProtocolShowParametersSetTemporalSpatialTradeoff(&p, 2);
  // The compact flag reaches the nested record too: windowSize becomes ws, and its width and
  // height become w and h.
  EXPECT_EQ(Write(&p, CvlProtocolShowParametersSerialize, "sp", true),
            "<sp><ws><w>640</w><h>-480</h></ws><fps>30</fps><tsto>2</tsto></sp>");
  EXPECT_EQ(Write(&p, CvlProtocolShowParametersSerialize, "sp", false),
            "<sp><windowSize><width>640</width><height>-480</height></windowSize><framesPerSec>30</framesPerSec>"
            "<temporalSpatialTradeoff>2</temporalSpatialTradeoff></sp>");
  // Setting the window size must not make the minimum size present, and numbers that were never
  // set read as null, not as zero.
  EXPECT_EQ(CvlProtocolShowParametersGetMinWindowSize(&p), nullptr);
  EXPECT_EQ(CvlProtocolShowParametersGetPixelRate(&p), nullptr);
  CvlProtocolShowParametersDestruct(&p);
}

TEST(CvlProtocolTest, SourcesWriteTheirElementsInOrderAndOmitWhatIsAbsent) {
  CvlProtocolSource s;
  ASSERT_TRUE(CvlProtocolSourceConstructCStr(&s, 3, "camera", true, nullptr));
  EXPECT_EQ(Write(&s, CvlProtocolSourceSerialize, "source", true),
            "<source><id>3</id><type>camera</type><en>true</en></source>");
  // The name is set after the type but is written before it: element order comes from the record's
  // description, not from the order of the setter calls.
  ASSERT_TRUE(CvlProtocolSourceSetNameCStr(&s, "Front & back"));
  ASSERT_TRUE(CvlProtocolSourceSetLabelCStr(&s, "urn:cam:1"));
  EXPECT_EQ(Write(&s, CvlProtocolSourceSerialize, "source", true),
            "<source><id>3</id><nm>Front &amp; back</nm><type>camera</type><lbl>urn:cam:1</lbl><en>true</en></source>");
  EXPECT_EQ(Write(&s, CvlProtocolSourceSerialize, "source", false),
            "<source><id>3</id><name>Front &amp; back</name><type>camera</type><label>urn:cam:1</label>"
            "<enabled>true</enabled></source>");
  // An empty text that was set is written, as a start and an end tag.
  ASSERT_TRUE(CvlProtocolSourceSetNameCStr(&s, ""));
  EXPECT_EQ(Write(&s, CvlProtocolSourceSerialize, "source", true),
            "<source><id>3</id><nm></nm><type>camera</type><lbl>urn:cam:1</lbl><en>true</en></source>");
  CvlProtocolSourceDestruct(&s);
}

TEST(CvlProtocolTest, KeptAttributesAndElementsAreWrittenBack) {
  CvlProtocolVersionMismatch m;
  ASSERT_TRUE(CvlProtocolVersionMismatchConstructCStr(&m, "v<1", 5, nullptr));
  EXPECT_EQ(Write(&m, CvlProtocolVersionMismatchSerialize, "versionMismatch", true),
            "<versionMismatch id=\"v&lt;1\" currentVersion=\"5\"></versionMismatch>");
  // The kept attribute text is written as the value of an attribute named unparsedAttr and is
  // escaped like other values, so q"r becomes q&quot;r.
  ASSERT_TRUE(CvlProtocolVersionMismatchSetUnparsedAttrCStr(&m, "q\"r"));
  CvlVector_CvlString kept;
  CvlVector_CvlStringConstruct(&kept, nullptr);
  // Kept elements, unlike the attribute text, go into the output unescaped, exactly as stored.
  // Each entry therefore has to be a complete, well-formed element, or the whole document breaks.
  ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(&kept, "<x a=\"1\">t</x>"));
  ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(&kept, "<y></y>"));
  ASSERT_TRUE(CvlProtocolVersionMismatchSetUnparsed(&m, &kept));
  // Destroyed before the record is written, so the output below proves that the record holds its
  // own copies of the entries.
  CvlVector_CvlStringDestruct(&kept);
  EXPECT_EQ(Write(&m, CvlProtocolVersionMismatchSerialize, "versionMismatch", false),
            "<versionMismatch id=\"v&lt;1\" currentVersion=\"5\" unparsedAttr=\"q&quot;r\"><x a=\"1\">t</x><y></y>"
            "</versionMismatch>");
  EXPECT_EQ(*CvlProtocolVersionMismatchGetCurrentVersion(&m), 5u);
  CvlProtocolVersionMismatchDestruct(&m);
}

TEST(CvlProtocolTest, ListsWriteOneElementPerEntryAndGrowByDoubling) {
  CvlVector_CvlProtocolIdentity list;
  CvlVector_CvlProtocolIdentityConstruct(&list, nullptr);
  EXPECT_EQ(CvlVector_CvlProtocolIdentitySize(&list), 0u);
  CvlProtocolIdentity id;
  ASSERT_TRUE(CvlProtocolIdentityConstructCStr(&id, "client", "1.0", nullptr));
  // Expected capacity after each of five pushes: the first allocates room for 2, the third finds 2
  // entries in 2 places and doubles to 4, and the fifth doubles 4 to 8.
  const size_t capacities[] = {2, 2, 4, 4, 8};
  for (size_t expected : capacities) {
    ASSERT_TRUE(CvlVector_CvlProtocolIdentityPushBack(&list, &id));
    EXPECT_EQ(CvlVector_CvlProtocolIdentityCapacity(&list), expected);
  }
  // Drops the last three of the five entries, so the output below has exactly two elements.
  CvlVector_CvlProtocolIdentityResize(&list, 2, &id);
  // Entries are separate copies of id: changing the second must leave the first at version 1.0.
  ASSERT_TRUE(CvlProtocolIdentitySetVersionCStr(CvlVector_CvlProtocolIdentityAt(&list, 1), "2.0"));
  Out out;
  // The name is given to each entry, and no element encloses the list. The result is a run of
  // siblings, so a caller that needs a document must supply the root.
  ASSERT_TRUE(CvlVector_CvlProtocolIdentitySerialize(&list, "identity", nullptr, nullptr, true, &out.s));
  EXPECT_EQ(out.text(), "<identity><n>client</n><v>1.0</v></identity><identity><n>client</n><v>2.0</v></identity>");

  CvlVector_CvlProtocolIdentity copy;
  ASSERT_TRUE(CvlVector_CvlProtocolIdentityConstructCopy(&copy, &list));
  EXPECT_TRUE(CvlVector_CvlProtocolIdentityEqual(&copy, &list));
  // Leaves one entry in the copy against two in the original, so the lists must no longer compare
  // equal.
  CvlVector_CvlProtocolIdentityErase(&copy, copy.begin);
  EXPECT_FALSE(CvlVector_CvlProtocolIdentityEqual(&copy, &list));
  CvlVector_CvlProtocolIdentityDestruct(&copy);
  CvlVector_CvlProtocolIdentityDestruct(&list);
  CvlProtocolIdentityDestruct(&id);
}

// Looks a type up by name in a table that ends with a null pointer. Returns null for an unknown
// name, so check the result before reading through it.
const CvlSchemaType* Described(const char* name) {
  for (const CvlSchemaType* const* t = CvlProtocolSchemaTypes(); *t; ++t)
    if (std::string((*t)->name) == name) return *t;
  return nullptr;
}

TEST(CvlProtocolTest, DescriptorTablesDescribeTheHeaderDocument) {
  // The root table is also closed by a null pointer; a header document has one root, so the second
  // slot is the end mark.
  const CvlSchemaParticle* const* roots = CvlProtocolHeaderInfoGetSchema();
  ASSERT_NE(roots[0], nullptr);
  EXPECT_EQ(roots[1], nullptr);
  const CvlSchemaParticle& root = *roots[0];
  // The field is a plain uint32_t, so the enumerator is cast to compare values of the same type.
  EXPECT_EQ(root.kind, static_cast<uint32_t>(CVL_SCHEMA_ELEMENT));
  EXPECT_STREQ(root.name, "headerInfo");
  EXPECT_EQ(root.minOccurs, 1u);
  EXPECT_EQ(root.maxOccurs, 1u);
  const CvlSchemaType& header = *root.type;
  EXPECT_STREQ(header.name, "CvlProtocolHeaderInfo");
  ASSERT_EQ(header.attributeCount, 1u);
  EXPECT_STREQ(header.attributes[0]->name, "isFocus");
  EXPECT_EQ(header.attributes[0]->use, static_cast<uint32_t>(CVL_SCHEMA_OPTIONAL));
  // The default exists only in the description. Reading an absent flag from a record gives null,
  // as the header test above checks, not false.
  EXPECT_TRUE(header.attributes[0]->hasDefault);
  EXPECT_STREQ(header.attributes[0]->defaultText, "false");
  // Compares addresses: the descriptor must point at the shared boolean type, not at an equal copy
  // of it.
  EXPECT_EQ(header.attributes[0]->type, &CvlSchemaBoolean);
  ASSERT_NE(header.sequence, nullptr);
  ASSERT_EQ(header.sequence->childCount, 2u);
  const CvlSchemaParticle& dialogId = *header.sequence->children[0];
  const CvlSchemaParticle& auth = *header.sequence->children[1];
  EXPECT_STREQ(dialogId.name, "dialogId");
  EXPECT_EQ(dialogId.minOccurs, 1u);
  // Again a comparison of addresses: the particle and the type table must lead to one and the same
  // descriptor.
  EXPECT_EQ(dialogId.type, Described("CvlProtocolDialogId"));
  EXPECT_STREQ(auth.name, "authinfo");
  EXPECT_STREQ(auth.shortName, "auth");
  EXPECT_EQ(auth.minOccurs, 0u);
  EXPECT_EQ(auth.type->converter, CvlSchemaString.converter) << "simple content: a string";

  const CvlSchemaType* source = Described("CvlProtocolSource");
  ASSERT_NE(source, nullptr);
  // Index 5 follows the five named elements id, name, type, label and enabled. This slot is the
  // wildcard that holds kept elements, and it may repeat without limit.
  const CvlSchemaParticle& kept = *source->sequence->children[5];
  EXPECT_STREQ(kept.name, "unparsed");
  EXPECT_TRUE(kept.wildcard);
  EXPECT_EQ(kept.maxOccurs, static_cast<uint32_t>(CVL_SCHEMA_UNBOUNDED));
  EXPECT_EQ(source->attributes[0]->use, static_cast<uint32_t>(CVL_SCHEMA_ANY_ATTRIBUTE));
}

// The DeathTest suffix makes GoogleTest run this suite before the others, which matters because
// death tests start a child process.
TEST(CvlProtocolDeathTest, ABrokenListRequirementNamesTheOperationAndTheUnit) {
  CvlVector_CvlProtocolSource list;
  CvlVector_CvlProtocolSourceConstruct(&list, nullptr);
  // In an empty list begin equals end, so end passes the first half of the condition and fails the
  // second. The abort happens in the child process, so the list here is untouched and still has to
  // be destroyed. The line number is matched by a pattern, so moving code does not break the test.
  EXPECT_DEATH(CvlVector_CvlProtocolSourceErase(&list, list.end),
               "Assertion failed: \\(\\(pos >= x->begin\\) && \\(pos < x->end\\)\\), function "
               "CvlVector_CvlProtocolSourceErase, file CvlProtocol, line [0-9]+\\.");
  CvlVector_CvlProtocolSourceDestruct(&list);
}

// A header, show parameters and identity and source lists, as a show
// request would carry them; texts given by the caller.
struct Bundle {
  // Puts every member into a valid empty state at once, so the destructor can run no matter where
  // Fill stopped.
  explicit Bundle(CvlAllocator* a) : allocator(a) {
    CvlProtocolHeaderInfoConstructDefault(&header, a);
    CvlProtocolShowParametersConstructDefault(&show, a);
    CvlVector_CvlProtocolIdentityConstruct(&identities, a);
    CvlVector_CvlProtocolSourceConstruct(&sources, a);
  }
  ~Bundle() {
    CvlProtocolHeaderInfoDestruct(&header);
    CvlProtocolShowParametersDestruct(&show);
    CvlVector_CvlProtocolIdentityDestruct(&identities);
    CvlVector_CvlProtocolSourceDestruct(&sources);
  }
  // Collects failures in ok instead of returning early, so the local records are destroyed on
  // every path. After a failure the && chains skip the later steps, and the bundle stays partly
  // filled but can still be destroyed.
  bool Fill(const std::string& text, int entries) {
    CvlProtocolDialogId id;
    CvlProtocolDialogIdConstruct(&id, 12, allocator);
    CvlProtocolDialogIdSetRemote(&id, 34);
    bool ok = CvlProtocolHeaderInfoSetDialogId(&header, &id) != nullptr;
    CvlProtocolDialogIdDestruct(&id);
    CvlProtocolHeaderInfoSetIsFocus(&header, true);
    CvlProtocolAuthenticationInfo auth;
    // Needed because the next line is skipped when ok is already false: without a default
    // construction, Destruct would then run on uninitialised memory. The identity and source in
    // the loop follow the same pattern.
    CvlProtocolAuthenticationInfoConstructDefault(&auth, allocator);
    ok = ok && CvlProtocolAuthenticationInfoConstructCStr(&auth, text.c_str(), allocator);
    ok = ok && CvlProtocolAuthenticationInfoSetAlgorithmCStr(&auth, text.c_str());
    ok = ok && CvlProtocolHeaderInfoSetAuthinfo(&header, &auth);
    CvlProtocolAuthenticationInfoDestruct(&auth);
    CvlProtocolResolution size;
    CvlProtocolResolutionConstruct(&size, 1280, 720, allocator);
    ok = ok && CvlProtocolShowParametersSetWindowSize(&show, &size) && CvlProtocolShowParametersSetMinWindowSize(&show, &size);
    // These four setters have the same signature, so they can be looped over as function pointers.
    for (auto set : {CvlProtocolShowParametersSetFramesPerSec, CvlProtocolShowParametersSetPixelRate,
                     CvlProtocolShowParametersSetBandwidth, CvlProtocolShowParametersSetMinBandwidth})
      set(&show, 1000);
    ok = ok && CvlProtocolShowParametersSetUnparsedAttrCStr(&show, text.c_str());
    // Testing ok in the condition stops the loop after the first entry that failed; that entry's
    // records have been destroyed by then.
    for (int i = 0; ok && i < entries; ++i) {
      CvlProtocolIdentity identity;
      CvlProtocolIdentityConstructDefault(&identity, allocator);
      ok = CvlProtocolIdentityConstructCStr(&identity, text.c_str(), "10.2.3", allocator) != nullptr;
      ok = ok && CvlVector_CvlProtocolIdentityPushBack(&identities, &identity);
      CvlProtocolIdentityDestruct(&identity);
      CvlProtocolSource source;
      CvlProtocolSourceConstructDefault(&source, allocator);
      // The index serves as the id and its parity as the enabled flag, so three entries give 0
      // false, 1 true and 2 false.
      ok = ok && CvlProtocolSourceConstructCStr(&source, i, "camera", i % 2, allocator);
      ok = ok && CvlProtocolSourceSetNameCStr(&source, text.c_str()) && CvlProtocolSourceSetLabelCStr(&source, "urn:l");
      ok = ok && CvlVector_CvlProtocolSourcePushBack(&sources, &source);
      CvlProtocolSourceDestruct(&source);
    }
    return ok;
  }
  // Wraps the parts in one request element, because the lists write siblings and a document needs
  // a single root. The chain stops at the first failing step, leaving partial text in out. The
  // prefix applies to the header and the show parameters; the list entries are written without it
  // in either case.
  bool Write(bool withNamespace, bool compact, CvlString* out) const {
    const char* prefix = withNamespace ? CVLPROTOCOL_PREFIX : nullptr;
    const char* uri = withNamespace ? CVLPROTOCOL_NAMESPACE : nullptr;
    return CvlStringAppendCStr(out, "<request>") && CvlProtocolHeaderInfoSerializeDocument(&header, withNamespace, compact, out) &&
           CvlProtocolShowParametersSerialize(&show, "showParameters", prefix, uri, compact, out) &&
           CvlVector_CvlProtocolIdentitySerialize(&identities, "identity", nullptr, nullptr, compact, out) &&
           CvlVector_CvlProtocolSourceSerialize(&sources, "source", nullptr, nullptr, compact, out) &&
           CvlStringAppendCStr(out, "</request>");
  }
  // Kept so that Fill builds its temporaries with the same allocator as the members, which exposes
  // them to the simulated failures too. It is not owned.
  CvlAllocator* allocator;
  CvlProtocolHeaderInfo header;
  CvlProtocolShowParameters show;
  CvlVector_CvlProtocolIdentity identities;
  CvlVector_CvlProtocolSource sources;
};

TEST(CvlProtocolTest, XmllintAcceptsEveryFormOfADocumentWithAwkwardTexts) {
  Bundle bundle(nullptr);
  // Text that cannot go into XML unchanged: ]]> is forbidden in character data, byte 01 is not an
  // XML 1.0 character, and byte FF never occurs in UTF-8. The output has to be well formed all the
  // same.
  ASSERT_TRUE(bundle.Fill(std::string("a]]>b & <c> \"d\" \x01\xFF"), 3));
  testsupport::TempDir dir;
  for (bool withNamespace : {false, true})
    for (bool compact : {false, true}) {
      Out out;
      ASSERT_TRUE(bundle.Write(withNamespace, compact, &out.s));
      const std::string file = dir.Write("doc.xml", out.text());
      // Checks well-formedness only, as no schema is given; --noout stops xmllint from printing
      // the document, and exit status 0 means it was parsed.
      EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", file}), 0) << out.text();
    }
}

// Each record in its long form with the namespace, against a schema written
// by hand from the vocabulary tables: element order, occurrences, types.
TEST(CvlProtocolTest, LongDocumentsWithTheNamespaceConformToTheSchema) {
  Bundle bundle(nullptr);
  ASSERT_TRUE(bundle.Fill("text & <more>", 2));
  CvlProtocolVersionMismatch mismatch;
  ASSERT_TRUE(CvlProtocolVersionMismatchConstructCStr(&mismatch, "v", 5, nullptr));
  CvlVector_CvlString kept;
  CvlVector_CvlStringConstruct(&kept, nullptr);
  ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(&kept, "<later a=\"1\"><inner></inner></later>"));
  ASSERT_TRUE(CvlProtocolVersionMismatchSetUnparsed(&mismatch, &kept));
  // Only the first source gets a kept element. The second stays without one, so the schema check
  // sees the wildcard both used and unused.
  ASSERT_TRUE(CvlProtocolSourceSetUnparsed(CvlVector_CvlProtocolSourceAt(&bundle.sources, 0), &kept));
  CvlVector_CvlStringDestruct(&kept);
  // This record and the plain header below have no optional parts, so the schema must also accept
  // the smallest form of each.
  CvlProtocolShowParameters empty;
  CvlProtocolShowParametersConstruct(&empty, nullptr);
  Header plain;

  const char* prefix = CVLPROTOCOL_PREFIX;
  const char* uri = CVLPROTOCOL_NAMESPACE;
  std::vector<std::string> documents;
  // Each document gets a fresh string, because validation needs a single root per file. The
  // parameter is generic since every lambda passed in has its own type. The text is copied out
  // before the string is destroyed.
  auto add = [&](auto write) {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    EXPECT_TRUE(write(&out));
    documents.emplace_back(CvlStringCStr(&out), CvlStringLength(&out));
    CvlStringDestruct(&out);
  };
  add([&](CvlString* out) { return CvlProtocolHeaderInfoSerializeDocument(&bundle.header, true, false, out); });
  add([&](CvlString* out) { return CvlProtocolHeaderInfoSerializeDocument(&plain.h, true, false, out); });
  add([&](CvlString* out) {
    return CvlProtocolShowParametersSerialize(&bundle.show, "showParameters", prefix, uri, false, out);
  });
  add([&](CvlString* out) { return CvlProtocolShowParametersSerialize(&empty, "showParameters", prefix, uri, false, out); });
  add([&](CvlString* out) {
    return CvlProtocolVersionMismatchSerialize(&mismatch, "versionMismatch", prefix, uri, false, out);
  });
  // Two matches the number of entries requested from Fill above; change them together, or the
  // index will pass the end of the lists.
  for (size_t i = 0; i < 2; ++i) {
    add([&](CvlString* out) {
      return CvlProtocolSourceSerialize(CvlVector_CvlProtocolSourceAt(&bundle.sources, i), "source", prefix, uri,
                                        false, out);
    });
    add([&](CvlString* out) {
      return CvlProtocolIdentitySerialize(CvlVector_CvlProtocolIdentityAt(&bundle.identities, i), "identity", prefix,
                                          uri, false, out);
    });
  }
  // The records can go now, since the collected documents are independent copies.
  CvlProtocolShowParametersDestruct(&empty);
  CvlProtocolVersionMismatchDestruct(&mismatch);

  testsupport::TempDir dir;
  const std::string schema = std::string(NORV_CONFERENCE_XSD_DIR) + "/CvlProtocol.xsd";
  for (size_t i = 0; i < documents.size(); ++i) {
    const std::string file = dir.Write("doc" + std::to_string(i) + ".xml", documents[i]);
    // The failing document is added to the message, because the directory it was written to is
    // temporary.
    EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", "--schema", schema, file}), 0) << documents[i];
  }
}

using CvlProtocolMemoryTest = KitAllocatorTest;

TEST_F(CvlProtocolMemoryTest, EveryFailedAllocationGivesAFailureAndLeavesNothing) {
  // The length matters: each copy should need an allocation of its own, which adds points where a
  // failure can occur.
  const std::string text = "a text long enough to be stored in a block of its own";
  // Build, copy, assign and write; every step reports the failure.
  const long made = ForEveryFailure([&] {
    Bundle bundle(alloc_);
    if (!bundle.Fill(text, 3)) return false;
    CvlProtocolHeaderInfo copy;
    // On failure the copy is not destroyed here, so a failed copy construction must itself release
    // anything it had already allocated.
    if (!CvlProtocolHeaderInfoConstructCopy(&copy, &bundle.header)) return false;
    const bool equal = CvlProtocolHeaderInfoEqual(&copy, &bundle.header);
    CvlProtocolHeaderInfoDestruct(&copy);
    EXPECT_TRUE(equal);
    Bundle other(alloc_);
    // Filled with shorter text and one entry, so the assignments below have to replace existing
    // contents and grow the source list from one entry to three.
    if (!other.Fill("short", 1)) return false;
    if (!CvlProtocolShowParametersAssign(&other.show, &bundle.show)) return false;
    if (!CvlVector_CvlProtocolSourceAssign(&other.sources, &bundle.sources)) return false;
    CvlString out;
    CvlStringConstruct(&out, alloc_);
    // The result is saved first so that the string is destroyed whether or not writing succeeded.
    const bool written = bundle.Write(true, false, &out);
    CvlStringDestruct(&out);
    return written;
  });
  // Guards against an empty pass: a low count would mean that the records were not really drawing
  // on the test allocator.
  EXPECT_GT(made, 30);
}

TEST_F(CvlProtocolMemoryTest, AFailedSetterStoresNothingAndLeavesTheFieldAbsent) {
  CvlProtocolSource s;
  ASSERT_TRUE(CvlProtocolSourceConstructCStr(&s, 1, "t", true, alloc_));
  // Makes the first allocation after this call fail, which is the one the name setter needs.
  CvlTestAllocatorFailAt(alloc_, 1);
  EXPECT_EQ(CvlProtocolSourceSetNameCStr(&s, "a name"), nullptr);
  // The failed setter must not leave the field marked as present with an empty text.
  EXPECT_EQ(CvlProtocolSourceGetName(&s), nullptr);
  CvlProtocolSourceDestruct(&s);
  // The failure is armed again for the constructor. The record was destroyed just before, so
  // building over it leaks nothing.
  CvlTestAllocatorFailAt(alloc_, 1);
  EXPECT_EQ(CvlProtocolSourceConstructCStr(&s, 1, "type", true, alloc_), nullptr) << "constructor must fail";
  CvlTestAllocatorNoFailure(alloc_);
  // Destroying after a failed construction must work: the constructor has to leave the record in a
  // state that Destruct accepts.
  CvlProtocolSourceDestruct(&s);
}

}  // namespace
