// The record family as the generator writes it for every schema, on a
// schema of the tests' own: enumerations, choices, groups and lists.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conference/CvlRecordTest.h"
#include "conference/TestStream.h"
#include "kit/KitAllocatorFixture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

// Checks the functions the record types share (construct, set, get, assign, compare, serialize,
// describe), mostly on one stream record. Stream owns that record and brings it to a minimal or a
// filled state; Written turns it into text that the tests compare with literal goldens, so
// setters, presence flags and writer are covered together. Some tests also look straight into the
// record's fields, because for lists the getters and the writer go by different state. The same
// record then goes through xmllint and failing allocations, and the last test turns to a record
// that extends a base header.
std::string Text(const CvlString* s) { return std::string(CvlStringCStr(s), CvlStringLength(s)); }

// A stream named "n" labelled "L" (required fields in record order: elements,
// then attributes), with everything optional filled when asked.
struct Stream {
  // Default construction gives the destructor a valid record even in a test that returns before
  // Minimal or Full has run.
  explicit Stream(CvlAllocator* a = nullptr) : allocator(a) { CvlTestStreamConstructDefault(&s, a); }
  ~Stream() { CvlTestStreamDestruct(&s); }
  // A null from the constructor becomes false here, which is how a failed allocation reaches the
  // memory test below.
  bool Minimal() { return CvlTestStreamConstructCStr(&s, "n", "L", allocator) != nullptr; }
  // Minimal constructs in place and does not release what the record held, so the old contents are
  // destructed first. The filling step runs only on a record that was constructed.
  bool Full(const char* text) {
    CvlTestStreamDestruct(&s);
    return Minimal() && FillTestStream(&s, text, allocator);
  }
  bool Write(bool withNamespace, bool compact, CvlString* out) const {
    return CvlTestStreamSerializeDocument(&s, withNamespace, compact, out);
  }
  // The output string takes a null allocator and not the stream's own. A failed write is reported
  // but does not stop the test, so the caller then compares whatever text was produced.
  std::string Written(bool withNamespace, bool compact) const {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    EXPECT_TRUE(Write(withNamespace, compact, &out));
    // Text copies by length, and must do so before the destruct below takes the storage away.
    const std::string text = Text(&out);
    CvlStringDestruct(&out);
    return text;
  }
  CvlAllocator* allocator;
  CvlTestStream s;
};

TEST(CvlRecordFamilyTest, PresenceFlagsFollowSchemaOrderAndGettersOfAbsentFieldsGiveNothing) {
  Stream stream;
  ASSERT_TRUE(stream.Minimal());
  // The required name and label have no presence bit, so a record with just those two reads 0 in
  // both masks.
  EXPECT_EQ(stream.s.elementPresence, 0u);
  EXPECT_EQ(stream.s.attributePresence, 0u);
  EXPECT_EQ(CvlTestStreamGetMode(&stream.s), nullptr);
  EXPECT_STREQ(CvlTestStreamGetNameCStr(&stream.s), "n");
  EXPECT_EQ(CvlTestStreamGetUnparsedAttrCStr(&stream.s), nullptr);
  // The text getter accepts a null record and answers null, the same answer as for an absent
  // field.
  EXPECT_EQ(CvlTestStreamGetNameCStr(nullptr), nullptr);
  ASSERT_TRUE(stream.Full("t"));
  // The schema gives the stream eight children. The first, name, is required, and the other seven
  // take one bit each in schema order: 1 for the mki group, 2 for mode, up to 64 for the unparsed
  // content, 127 together.
  EXPECT_EQ(stream.s.elementPresence, 1u | 2u | 4u | 8u | 16u | 32u | 64u);
  EXPECT_EQ(stream.s.attributePresence, 1u | 2u | 4u);
  EXPECT_EQ(*CvlTestStreamGetMode(&stream.s), 3u);
}

// Whatever the storage held before, a default record reads as zero, false
// and empty, with nothing present and nothing chosen.
TEST(CvlRecordFamilyTest, ConstructDefaultZeroesRequiredNumbersAndBooleans) {
  CvlTestStream s;
  // A pattern that is not zero makes a field the constructor forgets show up; fresh storage might
  // hold zeros by chance.
  std::memset(static_cast<void*>(&s), 0xAB, sizeof s);
  CvlTestStreamConstructDefault(&s, nullptr);
  EXPECT_EQ(s.elementPresence, 0u);
  EXPECT_EQ(s.attributePresence, 0u);
  // Compared by content: a required text that was never set is an empty string, not the null an
  // absent optional text gives.
  EXPECT_EQ(CvlTestStreamGetNameCStr(&s), std::string());
  EXPECT_EQ(s.key.mki, 0u);
  // 0 is also the value of "sendrecv", so the value alone cannot tell an absent mode from a chosen
  // one. The presence mask checked above does that.
  EXPECT_EQ(s.mode, 0u);
  EXPECT_EQ(s.primary.kind, 0u);
  EXPECT_EQ(CvlVector_CvlTestCategorySize(&s.categories), 0u);
  CvlTestStreamDestruct(&s);
  CvlTestSize size;
  std::memset(static_cast<void*>(&size), 0xAB, sizeof size);
  CvlTestSizeConstructDefault(&size, nullptr);
  EXPECT_EQ(size.width, 0);
  EXPECT_EQ(size.height, 0);
  CvlProtocolSource source;
  std::memset(static_cast<void*>(&source), 0xAB, sizeof source);
  CvlProtocolSourceConstructDefault(&source, nullptr);
  EXPECT_EQ(source.id, 0u);
  EXPECT_FALSE(source.enabled);
  CvlProtocolSourceDestruct(&source);
}

TEST(CvlRecordFamilyTest, WritesEveryFormInSchemaOrder) {
  Stream stream;
  ASSERT_TRUE(stream.Minimal());
  // The compact flag picks the short element names: name becomes nm. The attribute label is the
  // same in both forms.
  EXPECT_EQ(stream.Written(false, true), "<stream label=\"L\"><nm>n</nm></stream>");
  EXPECT_EQ(stream.Written(false, false), "<stream label=\"L\"><name>n</name></stream>");
  // The text holds the characters the writer must treat with care. In attributes and in element
  // text alike, & < and the double quote become entities, while the apostrophe and > stay as they
  // are.
  ASSERT_TRUE(stream.Full("a&<\"'>"));
  // The stream's own mode is written as md, but the mode inside the category list keeps its long
  // name even in compact form. The x element is kept content and goes out verbatim, its quotes not
  // escaped.
  EXPECT_EQ(stream.Written(false, true),
            "<stream label=\"L\" direction=\"recvonly\" port=\"5004\" unparsedAttr=\"a&amp;&lt;&quot;'>\">"
            "<nm>n</nm><mki>1</mki><len>4</len><md>sendonly</md><b>a&amp;&lt;&quot;'></b>"
            "<sz><w>3</w><h>-4</h></sz><mode>inactive</mode><x a=\"1\"></x>"
            "<t>a&amp;&lt;&quot;'></t><t>b</t><no>1</no><no>2</no><z></z></stream>");
  // Only the root element carries the prefix and its declaration; the children stay unprefixed.
  // The declaration comes before the record's own attributes.
  EXPECT_EQ(stream.Written(true, false),
            "<CvlRecordTest:stream xmlns:CvlRecordTest=\"" CVLRECORDTEST_NAMESPACE "\" label=\"L\" "
            "direction=\"recvonly\" port=\"5004\" unparsedAttr=\"a&amp;&lt;&quot;'>\">"
            "<name>n</name><mki>1</mki><length>4</length><mode>sendonly</mode><body>a&amp;&lt;&quot;'></body>"
            "<size><width>3</width><height>-4</height></size><mode>inactive</mode><x a=\"1\"></x>"
            "<tag>a&amp;&lt;&quot;'></tag><tag>b</tag><number>1</number><number>2</number><z></z>"
            "</CvlRecordTest:stream>");
}

TEST(CvlRecordFamilyTest, EnumerationsOutsideTheirListWriteNothingAndNameThemselvesError) {
  // Indexes 0 to 3 name the four directions. The first index past them gives a fixed text and not
  // null, so a caller may print the result without a check.
  EXPECT_STREQ(CvlTestDirectionToString(0), "sendrecv");
  EXPECT_STREQ(CvlTestDirectionToString(3), "sendonly");
  EXPECT_STREQ(CvlTestDirectionToString(4), "ERROR!");
  // Starts at 1 so that a successful read, giving 2, is visible as a change, and the refused one
  // after it can be seen to keep that 2.
  CvlTestDirection d = 1;
  CvlString text;
  CvlStringConstructCStr(&text, "recvonly", nullptr);
  EXPECT_TRUE(CvlTestDirectionFromString(&d, &text));
  EXPECT_EQ(d, 2u);
  CvlStringAssignCStr(&text, "RecvOnly");
  EXPECT_FALSE(CvlTestDirectionFromString(&d, &text));
  EXPECT_EQ(d, 2u) << "an unknown text leaves the value";
  CvlStringDestruct(&text);

  Stream stream;
  ASSERT_TRUE(stream.Minimal());
  // The setters do not check the range and still mark the field present. So 9 and 4, both past the
  // last value 3, give an element and an attribute with empty text; the tags themselves do appear.
  CvlTestStreamSetMode(&stream.s, 9);
  CvlTestStreamSetDirection(&stream.s, 4);
  EXPECT_EQ(stream.Written(false, true), "<stream label=\"L\" direction=\"\"><nm>n</nm><md></md></stream>");
}

TEST(CvlRecordFamilyTest, ChoicesHoldOneMemberAndAnEmptyOneWritesNothing) {
  CvlTestCategory c;
  CvlTestCategoryConstructDefault(&c, nullptr);
  EXPECT_EQ(CvlTestCategoryGetType(&c), 0u);
  // 0 means nothing chosen and 5 is one past the four members; both fall outside the names.
  EXPECT_STREQ(CvlTestCategoryTypeToString(0), "Unknown enum");
  EXPECT_STREQ(CvlTestCategoryTypeToString(5), "Unknown enum");
  EXPECT_STREQ(CvlTestCategoryTypeToString(CVLTESTCATEGORY_body), "CVLTESTCATEGORY_body");
  EXPECT_STREQ(CvlTestCategoryTypeToString(CVLTESTCATEGORY_unparsed), "CVLTESTCATEGORY_unparsed");
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  // The element name passed in is not used, because a choice writes its member under the member's
  // own name. With nothing chosen the call succeeds and adds no text.
  ASSERT_TRUE(CvlTestCategorySerialize(&c, "ignored", nullptr, nullptr, true, &out));
  EXPECT_EQ(Text(&out), "");

  ASSERT_TRUE(CvlTestCategorySetBodyCStr(&c, "first"));
  // Set from its own member: the copy is made before the old one goes.
  ASSERT_TRUE(CvlTestCategorySetBody(&c, CvlTestCategoryGetBody(&c)));
  EXPECT_STREQ(CvlTestCategoryGetBodyCStr(&c), "first");
  CvlTestSize size;
  CvlTestSizeConstruct(&size, 1, 2, nullptr);
  // Choosing the size drops the body, so the body getter gives null from here on.
  ASSERT_TRUE(CvlTestCategorySetSize(&c, &size));
  EXPECT_EQ(CvlTestCategoryGetType(&c), static_cast<uint32_t>(CVLTESTCATEGORY_size));
  EXPECT_EQ(CvlTestCategoryGetBody(&c), nullptr);
  // The earlier call left the output empty, so the text compared is from this call alone.
  ASSERT_TRUE(CvlTestCategorySerialize(&c, "ignored", nullptr, nullptr, false, &out));
  EXPECT_EQ(Text(&out), "<size><width>1</width><height>2</height></size>");

  CvlTestCategory copy;
  ASSERT_TRUE(CvlTestCategoryConstructCopy(&copy, &c));
  EXPECT_TRUE(CvlTestCategoryEqual(&copy, &c));
  ASSERT_TRUE(CvlTestCategorySetUnparsedCStr(&copy, "<k></k>"));
  EXPECT_FALSE(CvlTestCategoryEqual(&copy, &c));
  // Assignment changes the chosen member too: c held a size and now holds the copy's fragment.
  ASSERT_TRUE(CvlTestCategoryAssign(&c, &copy));
  EXPECT_STREQ(CvlTestCategoryGetUnparsedCStr(&c), "<k></k>");
  CvlTestCategoryDestruct(&copy);
  CvlTestCategoryDestruct(&c);
  CvlStringDestruct(&out);
}

TEST(CvlRecordFamilyTest, AListWithItsFlagClearStillWritesItsEntries) {
  Stream stream;
  ASSERT_TRUE(stream.Minimal());
  // Pushing straight into the field bypasses the setter, so the presence bit stays clear. The
  // getter goes by that bit and gives null, whereas the writer goes by the list and writes the
  // entry.
  ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(&stream.s.tag, "kept"));
  EXPECT_EQ(CvlTestStreamGetTag(&stream.s), nullptr);
  EXPECT_EQ(stream.Written(false, true), "<stream label=\"L\"><nm>n</nm><t>kept</t></stream>");
  // And an empty list with its flag set writes nothing.
  CvlVector_CvlUInt32 none;
  CvlVector_CvlUInt32Construct(&none, nullptr);
  ASSERT_TRUE(CvlTestStreamSetNumber(&stream.s, &none));
  EXPECT_NE(CvlTestStreamGetNumber(&stream.s), nullptr);
  EXPECT_EQ(stream.Written(false, true), "<stream label=\"L\"><nm>n</nm><t>kept</t></stream>");
}

TEST(CvlRecordFamilyTest, AssignMakesAbsentWhatTheSourceLacksAndEqualComparesFields) {
  Stream full, minimal;
  ASSERT_TRUE(full.Full("x"));
  ASSERT_TRUE(minimal.Minimal());
  Stream target;
  // The target starts filled, with a text of its own, so the assignment has something to remove;
  // an empty target would pass without any clearing.
  ASSERT_TRUE(target.Full("y"));
  ASSERT_TRUE(CvlTestStreamAssign(&target.s, &minimal.s));
  EXPECT_EQ(CvlTestStreamGetUnparsedAttr(&target.s), nullptr);
  EXPECT_EQ(CvlTestStreamGetKey(&target.s), nullptr);
  EXPECT_TRUE(CvlTestStreamEqual(&target.s, &minimal.s));
  EXPECT_EQ(target.Written(false, true), minimal.Written(false, true));
  // AssignContent leaves the attributes.
  ASSERT_TRUE(CvlTestStreamAssignContent(&target.s, &full.s));
  // The source has a port, but it is an attribute and so is not copied. The key is element content
  // and does arrive, which leaves the two records unequal until the full assignment below.
  EXPECT_EQ(CvlTestStreamGetPort(&target.s), nullptr);
  EXPECT_NE(CvlTestStreamGetKey(&target.s), nullptr);
  EXPECT_FALSE(CvlTestStreamEqual(&target.s, &full.s));
  ASSERT_TRUE(CvlTestStreamAssign(&target.s, &full.s));
  EXPECT_TRUE(CvlTestStreamEqual(&target.s, &full.s));
  EXPECT_EQ(target.Written(true, true), full.Written(true, true));
}

TEST(CvlRecordFamilyTest, ListsGrowAsTheFamilyRequires) {
  CvlVector_CvlTestCategory list;
  CvlVector_CvlTestCategoryConstruct(&list, nullptr);
  CvlTestCategory c;
  CvlTestCategoryConstructDefault(&c, nullptr);
  CvlTestCategorySetMode(&c, 2);
  ASSERT_TRUE(CvlVector_CvlTestCategoryPushBack(&list, &c));
  // The first push into an empty list makes room for two entries, not one.
  EXPECT_EQ(CvlVector_CvlTestCategoryCapacity(&list), 2u);
  // Reserve gives exactly the room asked for, 3, and the resize then fills it. The next insertion
  // must therefore grow the list.
  ASSERT_TRUE(CvlVector_CvlTestCategoryReserve(&list, 3));
  CvlVector_CvlTestCategoryResize(&list, 3, &c);
  ASSERT_EQ(CvlVector_CvlTestCategoryCapacity(&list), 3u);
  // Inserting at the end of a full list doubles its room, from 3 to 6.
  ASSERT_TRUE(CvlVector_CvlTestCategoryInsert(&list, list.end, &c));
  EXPECT_EQ(CvlVector_CvlTestCategoryCapacity(&list), 6u);
  CvlVector_CvlTestCategory other;
  CvlVector_CvlTestCategoryConstructN(&other, 3, &c, nullptr);
  ASSERT_EQ(CvlVector_CvlTestCategoryCapacity(&other), 3u);
  // 3 entries and 5 new ones need 8. Doubling would give just 6, so the list grows to the needed
  // count instead.
  ASSERT_TRUE(CvlVector_CvlTestCategoryInsertN(&other, other.begin, 5, &c));
  EXPECT_EQ(CvlVector_CvlTestCategoryCapacity(&other), 8u);
  EXPECT_EQ(CvlVector_CvlTestCategorySize(&other), 8u);
  CvlVector_CvlTestCategoryDestruct(&other);
  CvlVector_CvlTestCategoryDestruct(&list);
  CvlTestCategoryDestruct(&c);
}

TEST(CvlRecordFamilyTest, DescriptorsTellGroupsChoicesAndEnumerationsApart) {
  const CvlSchemaParticle* root = CvlTestStreamGetSchema()[0];
  const CvlSchemaParticle* const* children = root->type->sequence->children;
  // Groups and choices have no name of their own, so theirs is empty; what identifies them is the
  // kind and the number of children. The key group, for instance, occurs 0 or 1 times and has two
  // children.
  const struct {
    size_t index;
    uint32_t kind;
    const char* name;
    uint32_t minOccurs, maxOccurs;
    size_t childCount;
  } cases[] = {
      {0, CVL_SCHEMA_ELEMENT, "name", 1, 1, 0},          {1, CVL_SCHEMA_GROUP, "", 0, 1, 2},
      {2, CVL_SCHEMA_ELEMENT, "mode", 0, 1, 0},          {3, CVL_SCHEMA_CHOICE, "", 0, 1, 4},
      {4, CVL_SCHEMA_CHOICE, "", 0, CVL_SCHEMA_UNBOUNDED, 4}, {7, CVL_SCHEMA_ELEMENT, "unparsed", 0, CVL_SCHEMA_UNBOUNDED, 0},
  };
  ASSERT_EQ(root->type->sequence->childCount, 8u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(children[c.index]->kind, c.kind);
    EXPECT_STREQ(children[c.index]->name, c.name);
    EXPECT_EQ(children[c.index]->minOccurs, c.minOccurs);
    EXPECT_EQ(children[c.index]->maxOccurs, c.maxOccurs);
    EXPECT_EQ(children[c.index]->childCount, c.childCount);
  }
  EXPECT_STREQ(children[1]->children[1]->shortName, "len");
  EXPECT_STREQ(children[3]->children[1]->name, "size");
  EXPECT_STREQ(children[3]->children[1]->shortName, "sz");

  const CvlSchemaAttribute* direction = root->type->attributes[1];
  EXPECT_STREQ(direction->name, "direction");
  EXPECT_STREQ(direction->defaultText, "sendrecv");
  EXPECT_STREQ(direction->type->enumerations[3], "sendonly");
  // The list of texts ends with a null after its four entries, so it can be walked without a
  // count.
  EXPECT_EQ(direction->type->enumerations[4], nullptr);
  CvlTestDirection value = 0;
  // The converter takes the length with the text, here 8 for "recvonly", and writes the
  // enumeration's number through the pointer.
  ASSERT_TRUE(direction->type->converter->convert(&value, "recvonly", 8));
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(root->type->attributes[0]->use, static_cast<uint32_t>(CVL_SCHEMA_REQUIRED));
}

TEST(CvlRecordFamilyDeathTest, BrokenListRequirementsNameConditionOperationAndUnit) {
  CvlVector_CvlTestCategory list;
  CvlVector_CvlTestCategoryConstruct(&list, nullptr);
  CvlTestCategory c;
  CvlTestCategoryConstructDefault(&c, nullptr);
  // Two entries keep begin and end apart. On an empty list the swapped range below would still
  // meet first <= last.
  CvlVector_CvlTestCategoryResize(&list, 2, &c);
  // A death test runs its statement in a child process, so the list here is untouched and serves
  // the next check as well. The message is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(CvlVector_CvlTestCategoryEraseRange(&list, list.end, list.begin),
               "Assertion failed: \\(first <= last\\), function CvlVector_CvlTestCategoryEraseRange, file "
               "CvlRecordTest, line");
  // The end itself is a valid place to insert, so the first position refused is one beyond it.
  EXPECT_DEATH(CvlVector_CvlTestCategoryInsert(&list, list.end + 1, &c),
               "Assertion failed: \\(\\(pos >= x->begin\\) && \\(pos <= x->end\\)\\), function "
               "CvlVector_CvlTestCategoryInsert, file CvlRecordTest");
  CvlVector_CvlTestCategoryDestruct(&list);
}

TEST(CvlRecordFamilyTest, XmllintAcceptsEveryForm) {
  Stream stream;
  // XML allows neither the byte 0x02 nor a bare ]]> in character data, so the writer must change
  // both for xmllint to accept the output.
  ASSERT_TRUE(stream.Full("]]> \x02 & <"));
  testsupport::TempDir dir;
  for (bool withNamespace : {false, true})
    for (bool compact : {false, true}) {
      const std::string text = stream.Written(withNamespace, compact);
      EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", dir.Write("d.xml", text)}), 0) << text;
    }
}

using CvlRecordFamilyMemoryTest = KitAllocatorTest;

TEST_F(CvlRecordFamilyMemoryTest, EveryFailedAllocationGivesAFailureAndLeavesNothing) {
  // The body answers false as soon as a step fails. A failed copy is not destructed here, so the
  // copy constructor has to release what it took by itself.
  const long made = ForEveryFailure([&] {
    Stream stream(alloc_);
    if (!stream.Full("a text long enough for a block of its own")) return false;
    CvlTestStream copy;
    if (!CvlTestStreamConstructCopy(&copy, &stream.s)) return false;
    const bool equal = CvlTestStreamEqual(&copy, &stream.s);
    CvlTestStreamDestruct(&copy);
    EXPECT_TRUE(equal);
    Stream other(alloc_);
    if (!other.Minimal() || !CvlTestStreamAssign(&other.s, &stream.s)) return false;
    CvlString out;
    CvlStringConstruct(&out, alloc_);
    // The result is kept so that the output string is destructed on success and on failure alike.
    const bool written = stream.Write(true, false, &out);
    CvlStringDestruct(&out);
    return written;
  });
  // A lower bound guards against a run that barely allocates and so proves little.
  EXPECT_GT(made, 30);
}

}  // namespace

namespace {

// A record that extends the common header, as the commands and replies do.
TEST(CvlRecordFamilyTest, DerivedRecordsHoldTheirBaseFirstAndWriteItsPartsFirst) {
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, 1, nullptr);
  CvlProtocolHeaderInfo header;
  CvlProtocolHeaderInfoConstruct(&header, &id, nullptr);
  CvlProtocolHeaderInfoSetIsFocus(&header, true);
  CvlTestCommand command;
  ASSERT_TRUE(CvlTestCommandConstruct(&command, &header, 3, nullptr));
  CvlProtocolHeaderInfo* asHeader = &command.base;
  // With the base as first member, the address of the command is also the address of its header.
  EXPECT_EQ(static_cast<void*>(asHeader), static_cast<void*>(&command));
  ASSERT_TRUE(CvlTestCommandSetNoteCStr(&command, "n"));
  CvlTestCommandSetMode(&command, 1);
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  ASSERT_TRUE(CvlTestCommandSerializeDocument(&command, false, true, &out));
  EXPECT_STREQ(CvlStringCStr(&out),
               "<command isFocus=\"true\" seq=\"3\" mode=\"inactive\"><dialogId><local>1</local></dialogId>"
               "<nt>n</nt></command>");

  // AssignContent leaves every attribute, the inherited ones included.
  CvlTestCommand other;
  CvlTestCommandConstructDefault(&other, nullptr);
  // The 9 is there to survive: the content assignment below must not replace it with the source's
  // 3.
  CvlTestCommandSetSeq(&other, 9);
  ASSERT_TRUE(CvlTestCommandAssignContent(&other, &command));
  EXPECT_EQ(CvlProtocolHeaderInfoGetIsFocus(&other.base), nullptr);
  EXPECT_EQ(*CvlTestCommandGetSeq(&other), 9u);
  EXPECT_STREQ(CvlTestCommandGetNoteCStr(&other), "n");
  EXPECT_EQ(*CvlProtocolDialogIdGetLocal(&other.base.dialogId), 1u);
  ASSERT_TRUE(CvlTestCommandAssign(&other, &command));
  EXPECT_TRUE(CvlTestCommandEqual(&other, &command));

  // The descriptors: the base particle, then inherited attributes first.
  const CvlSchemaType* type = CvlTestCommandGetSchema()[0]->type;
  ASSERT_NE(type->base, nullptr);
  EXPECT_EQ(type->base->kind, static_cast<uint32_t>(CVL_SCHEMA_BASE));
  EXPECT_STREQ(type->base->type->name, "CvlProtocolHeaderInfo");
  // One attribute comes from the header and two from the command itself, in the order the writer
  // gives them.
  ASSERT_EQ(type->attributeCount, 3u);
  EXPECT_STREQ(type->attributes[0]->name, "isFocus");
  EXPECT_STREQ(type->attributes[1]->name, "seq");
  EXPECT_STREQ(type->attributes[2]->name, "mode");

  CvlStringDestruct(&out);
  CvlTestCommandDestruct(&other);
  CvlTestCommandDestruct(&command);
  CvlProtocolHeaderInfoDestruct(&header);
  CvlProtocolDialogIdDestruct(&id);
}

}  // namespace
