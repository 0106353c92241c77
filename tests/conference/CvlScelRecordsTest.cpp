// The SCEL records on their own: compact goldens read through a "caps" root
// of the tests and inside a SCIP session initiation, the writers' attribute
// and child order, what the reader keeps, and what it refuses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FuzzCorpus.h"
#include "conference/CvlScelTest.h"
#include "conference/ScipDocuments.h"
#include "kit/KitAllocatorFixture.h"
#include "platform/kit/CvlAllocator.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using scipdoc::Document;
using scipdoc::Written;

// Reads SCEL capabilities from XML text and checks that they are written back unchanged, alone and
// inside a SCIP session initiation. The table of compact goldens feeds several tests: round trip,
// categories, failing output and a comparison with lxml. Others build single records by hand to
// pin down the writer's order and optional parts, or read small texts to see which values are kept
// or refused. The last groups watch freed blocks for key texts and run a fuzz corpus. Parsed
// records live on the heap and end with Delete, while records on the stack need Destruct.
std::string Caps(const CvlScelCapabilities* caps, bool compact) {
  return Written([&](CvlString* out) {
    return CvlScelCapabilitiesSerialize(caps, compact ? "caps" : "capabilities", nullptr, nullptr, compact, out);
  });
}

// Puts compact capabilities into a short command document. The round trip compares this text with
// the writer's output byte for byte, so it must follow the writer's own form: short names, no
// namespace, no whitespace.
std::string InInitiate(const std::string& caps) {
  return "<commands version=\"1\"><from>scip:alice@a.invalid</from><command><dialogId><local>4</local>"
         "</dialogId><sInit><dt>A</dt>" + caps + "</sInit></command></commands>";
}

// Compact capabilities that must come back byte for byte; the schema leaves
// out kept unknown content and bounds the derivation rate, so some goldens
// are only checked for well-formedness.
struct Golden {
  // Compact form, exactly as the writer gives it.
  const char* text;
  // True when the long form must also validate against the schema. The lxml test uses just these
  // entries, because kept unknown content has no long name to compare.
  bool conforms;
};
// Other tests pick entries by position: number 0 for the extensions and number 3, the payload
// formats, for failing output. A new entry placed before these would shift them.
const Golden kGoldens[] = {
    // Extensions keep their document order, an unknown entry in its place.
    {"<caps><ext><body id=\"A\"><command>info</command></body><x a=\"1\">t</x><command id=\"B\"></command>"
    "<algorithm id=\"C\"></algorithm></ext></caps>", false},
    {"<caps><ext unparsedAttr=\"k\"><body id=\"A\" unparsedAttr=\"u\"><command>info</command><y></y></body>"
    "</ext></caps>", true},
    // Every candidate attribute, in the order the writer gives them.
    {"<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><comp type=\"RTP\"><addr foundation=\"f\" "
    "transport=\"UDP\" priority=\"2130706431\" type=\"host\" related=\"192.0.2.1:1\" "
    "connectionMode=\"Simultaneous Open\" defaultAddr=\"true\" unparsedAttr=\"k\"><val>192.0.2.1:5000</val>"
    "</addr><addr><val>[2001:db8::1]:5000</val></addr><auth><meth>HMAC_SHA1</meth><tl>80</tl></auth></comp>"
    "<comp type=\"RTCP/AVPF\"><enc><meth>AES_CM_128</meth><mode>ctr</mode><kl>128</kl></enc></comp></con></caps>", true},
    // Payload formats.
    {"<caps><con id=\"2\" type=\"video\" profile=\"AVPF\"><rcv id=\"96\" name=\"H264\"><cr>90000</cr><prop>"
    "<nm>packetization-mode</nm><val>1</val></prop></rcv><rcv id=\"97\" name=\"red\"><fbmsg><nm>nack</nm><atts>"
    "<nm>a</nm><val>1</val></atts><atts><nm>b</nm><val>2</val></atts></fbmsg><bnds>96</bnds><bnds>97</bnds>"
    "<chns>2</chns><apt>96</apt></rcv></con></caps>", true},
    // Keys: salt and key only; every child with the mki group inline; an
    // out-of-range derivation rate; an empty srtp.
    {"<caps><con id=\"3\" type=\"audio\" profile=\"AVP\"><srtp><keys><salt>c2FsdA==</salt><k>a2V5</k></keys>"
    "<keys><salt>s</salt><k>k</k><lt>1048576</lt><mki>1</mki><len>4</len><kdr>30</kdr><rws>64</rws></keys>"
    "</srtp></con><con id=\"4\" type=\"audio\" profile=\"AVP\"><srtp></srtp></con></caps>", false},
    {"<caps><con id=\"3\" type=\"audio\" profile=\"AVP\"><srtp><keys><salt>s</salt><k>k</k><mki>1</mki><len>4</len>"
     "<kdr>24</kdr></keys></srtp></con></caps>",
     true},
    // Sources: secondaryId between id and name.
    {"<caps><src id=\"7\" name=\"cam\" type=\"video\"></src><src id=\"8\" secondaryId=\"9\" name=\"cam\" "
    "type=\"video\" label=\"l:1\"><en>false</en><prop><nm>w</nm><val>640</val></prop></src></caps>", true},
    // Receive sources, header extensions, and an unknown child after bw.
    {"<caps><con id=\"5\" type=\"video\" profile=\"AVPF\"><un>u</un><pw>p</pw><lite>true</lite>"
    "<fbmsg><nm>ccm</nm></fbmsg><eh direction=\"sendonly\"><uri>urn:x:a</uri><id>2</id></eh>"
    "<eh><uri>urn:x:b</uri><id>3</id></eh></con><rxsrc><sid>5</sid></rxsrc><rxsrc enabled=\"false\"><sid>6</sid>"
    "<p><fps>30</fps></p></rxsrc><bw>0</bw><codecs><c>x</c></codecs></caps>", false},
};

TEST(CvlScelRecordsTest, GoldensComeBackExactlyThroughTheirOwnRootAndInsideASessionInitiation) {
  testsupport::TempDir dir;
  const std::string schema = std::string(NORV_CONFERENCE_XSD_DIR) + "/CvlScip.xsd";
  int n = 0;
  for (const Golden& g : kGoldens) {
    const char* golden = g.text;
    SCOPED_TRACE(golden);
    CvlScelCapabilities* caps = CvlScelCapabilitiesParseCStr(golden, CvlAllocatorDefault());
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(Caps(caps, true), golden);
    // The copy is compared both as a record and as text, so a field that the comparison overlooks
    // could still show in the output.
    CvlScelCapabilities copy;
    ASSERT_NE(CvlScelCapabilitiesConstructCopy(&copy, caps), nullptr);
    EXPECT_TRUE(CvlScelCapabilitiesEqual(&copy, caps));
    EXPECT_EQ(Caps(&copy, true), golden);
    CvlScelCapabilitiesDestruct(&copy);

    const std::string init = InInitiate(golden);
    // The same capabilities are read once more as part of a larger document, which checks that the
    // nested reader and the one for the caps root agree.
    CvlScipCommands* d = CvlScipCommandsParseCStr(init.c_str(), CvlAllocatorDefault());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Document(d, false, true), init);
    // Points into the parsed document and must not be used after the document is deleted at the
    // end of the loop.
    const CvlScelCapabilities* inside =
        CvlScipSessionInitiateGetCapabilities(CvlScipCommandGetSessionInitiate(CvlVector_CvlScipCommandAt(&d->command, 0)));
    ASSERT_NE(inside, nullptr);
    EXPECT_TRUE(CvlScelCapabilitiesEqual(inside, caps));
    // The long form reads back equal and conforms to the schema.
    const std::string longForm = Document(d, true, false);
    CvlScipCommands* back = CvlScipCommandsParseCStr(longForm.c_str(), CvlAllocatorDefault());
    ASSERT_NE(back, nullptr) << longForm;
    EXPECT_TRUE(CvlScipCommandsEqual(back, d));
    const std::string file = dir.Write("long" + std::to_string(n) + ".xml", longForm);
    // The counter moves on here, in the second of the two writes, so that both files of one golden
    // share a number.
    const std::string compactFile = dir.Write("golden" + std::to_string(n++) + ".xml", golden);
    EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", compactFile}), 0);
    EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", file}), 0) << longForm;
    // Entries with unknown content or a derivation rate outside the schema's bound are well formed
    // but would fail validation.
    if (g.conforms) {
      EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", "--schema", schema, file}), 0) << longForm;
    }
    CvlScipCommandsDelete(back);
    CvlScipCommandsDelete(d);
    CvlScelCapabilitiesDelete(caps);
  }
}

TEST(CvlScelRecordsTest, ExtensionsReadAsCategoriesInDocumentOrder) {
  CvlScelCapabilities* caps = CvlScelCapabilitiesParseCStr(kGoldens[0].text, CvlAllocatorDefault());
  ASSERT_NE(caps, nullptr);
  const CvlScelExtension* ext = CvlScelCapabilitiesGetExtensions(caps);
  ASSERT_NE(ext, nullptr);
  const CvlVector_CvlScelCategory* list = CvlScelExtensionGetCategories(ext);
  ASSERT_EQ(CvlVector_CvlScelCategorySize(list), 4u);
  // The numbers follow the document: body is 1, the unknown x is 4, command is 2 and algorithm is
  // 3. Had the reader grouped entries by kind, the 4 would not stand second.
  const uint32_t tags[] = {1, 4, 2, 3};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(CvlScelCategoryGetType(CvlVector_CvlScelCategoryAt(list, i)), tags[i]);
  const CvlScelCategory* body = CvlVector_CvlScelCategoryAt(list, 0);
  const CvlScelCategory* command = CvlVector_CvlScelCategoryAt(list, 2);
  EXPECT_STREQ(CvlScelBodyGetIdCStr(CvlScelCategoryGetBody(body)), "A");
  EXPECT_STREQ(CvlScelBodyGetCommandCStr(CvlScelCategoryGetBody(body)), "info");
  EXPECT_STREQ(CvlScelCategoryGetUnparsedCStr(CvlVector_CvlScelCategoryAt(list, 1)), "<x a=\"1\">t</x>");
  // A getter for a member that is not the chosen one gives null, and does not reinterpret what the
  // category holds.
  EXPECT_EQ(CvlScelCategoryGetBody(command), nullptr);
  EXPECT_STREQ(CvlScelExtCommandGetIdCStr(CvlScelCategoryGetCommand(command)), "B");
  // The text getter also accepts a null record, so it can be chained onto a getter that may find
  // nothing.
  EXPECT_EQ(CvlScelBodyGetIdCStr(nullptr), nullptr);
  CvlScelCapabilitiesDelete(caps);

  // Valid kinds run from 1 to 4. 0, for nothing chosen, and 5, one past the end, share the
  // fallback text.
  const struct {
    uint32_t tag;
    const char* text;
  } names[] = {{0, "Unknown enum"},
               {1, "CVLSCELCATEGORY_body"},
               {3, "CVLSCELCATEGORY_algorithm"},
               {4, "CVLSCELCATEGORY_unparsed"},
               {5, "Unknown enum"}};
  for (const auto& c : names) EXPECT_STREQ(CvlScelCategoryTypeToString(c.tag), c.text) << c.tag;
}

class CvlScelRecordsMemoryTest : public KitAllocatorTest {};

TEST_F(CvlScelRecordsMemoryTest, AnExtensionIsConstructedFromCopiesAndNeverFromNoCategories) {
  CvlScelBody body;
  CvlScelBodyConstructCStr(&body, "info", "X", alloc_);
  CvlScelExtCommand command;
  CvlScelExtCommandConstructCStr(&command, "B", alloc_);
  CvlScelCategory categories[3];
  ASSERT_NE(CvlScelCategoryConstructBody(&categories[0], &body, alloc_), nullptr);
  ASSERT_NE(CvlScelCategoryConstructUnparsedCStr(&categories[1], "<z></z>", alloc_), nullptr);
  ASSERT_NE(CvlScelCategoryConstructCommand(&categories[2], &command, alloc_), nullptr);
  CvlScelExtension ext;
  // A count of 0 makes the constructor give null. The same storage is then constructed again with
  // no destruct between, so a refused construction must leave nothing behind.
  EXPECT_EQ(CvlScelExtensionConstruct(&ext, categories, 0, alloc_), nullptr);
  ASSERT_NE(CvlScelExtensionConstruct(&ext, categories, 3, alloc_), nullptr);
  EXPECT_EQ(CvlVector_CvlScelCategorySize(CvlScelExtensionGetCategories(&ext)), 3u);
  EXPECT_EQ(Written([&](CvlString* out) { return CvlScelExtensionSerialize(&ext, "ext", nullptr, nullptr, true, out); }),
            "<ext><body id=\"X\"><command>info</command></body><z></z><command id=\"B\"></command></ext>");
  CvlScelExtensionDestruct(&ext);
  // An empty list writes an empty element.
  CvlScelExtensionConstructDefault(&ext, alloc_);
  EXPECT_EQ(Written([&](CvlString* out) { return CvlScelExtensionSerialize(&ext, "ext", nullptr, nullptr, true, out); }),
            "<ext></ext>");
  CvlScelExtensionDestruct(&ext);
  // The extension is already gone here, yet the source records are still destructed one by one:
  // construction from the array did not take them over.
  for (CvlScelCategory& c : categories) CvlScelCategoryDestruct(&c);
  CvlScelExtCommandDestruct(&command);
  CvlScelBodyDestruct(&body);
}

TEST_F(CvlScelRecordsMemoryTest, WritersGiveTheOrderAndOptionalPartsOfTheVocabulary) {
  // A candidate with only its value.
  CvlScelAddress addr;
  CvlScelAddressConstructCStr(&addr, "192.0.2.1:5000", alloc_);
  // Optional attributes that were never set are left out altogether, not written as empty.
  EXPECT_EQ(Written([&](CvlString* out) { return CvlScelAddressSerialize(&addr, "addr", nullptr, nullptr, true, out); }),
            "<addr><val>192.0.2.1:5000</val></addr>");
  CvlScelAddressDestruct(&addr);

  // A connection with nothing else; a profile outside the list.
  CvlScelConnection con;
  ASSERT_NE(CvlScelConnectionConstructCStr(&con, 1, "audio", 1, alloc_), nullptr);
  auto writeCon = [&] {
    return Written([&](CvlString* out) { return CvlScelConnectionSerialize(&con, "con", nullptr, nullptr, true, out); });
  };
  EXPECT_EQ(writeCon(), "<con id=\"1\" type=\"audio\" profile=\"AVP\"></con>");
  // 7 is not a known profile. The attribute is required, so it still appears, but with empty text;
  // the setter itself does not refuse the number.
  CvlScelConnectionSetProfile(&con, 7);
  EXPECT_EQ(writeCon(), "<con id=\"1\" type=\"audio\" profile=\"\"></con>");
  CvlScelConnectionDestruct(&con);

  // A receive source asks to show until it is disabled.
  CvlScelReceiveSource rx;
  CvlScelReceiveSourceConstruct(&rx, 5, alloc_);
  auto writeRx = [&] {
    return Written([&](CvlString* out) { return CvlScelReceiveSourceSerialize(&rx, "rxsrc", nullptr, nullptr, true, out); });
  };
  // Absent and false are different states. The getter gives null until a value is set, so a reader
  // must check the pointer before using it.
  EXPECT_EQ(CvlScelReceiveSourceGetEnabled(&rx), nullptr);
  EXPECT_EQ(writeRx(), "<rxsrc><sid>5</sid></rxsrc>");
  // Setting false marks the field present, and the attribute now appears in the output.
  CvlScelReceiveSourceSetEnabled(&rx, false);
  EXPECT_EQ(writeRx(), "<rxsrc enabled=\"false\"><sid>5</sid></rxsrc>");
  CvlScelReceiveSourceDestruct(&rx);

  // Encryption is constructed on the first set and assigned in place later.
  CvlScelComponent comp;
  CvlScelComponentConstructCStr(&comp, "RTP", alloc_);
  EXPECT_EQ(CvlScelComponentGetEncryption(&comp), nullptr);
  CvlScelEncryption enc;
  CvlScelEncryptionConstructCStr(&enc, "AES_CM_128", alloc_);
  ASSERT_NE(CvlScelComponentSetEncryption(&comp, &enc), nullptr);
  // This pointer is kept across the second set. Finding the same address afterwards, and the new
  // key length 128 behind it, shows that the existing object was updated and not replaced.
  const CvlScelEncryption* first = CvlScelComponentGetEncryption(&comp);
  CvlScelEncryptionSetKeyLength(&enc, 128);
  ASSERT_NE(CvlScelComponentSetEncryption(&comp, &enc), nullptr);
  EXPECT_EQ(CvlScelComponentGetEncryption(&comp), first);
  EXPECT_EQ(*CvlScelEncryptionGetKeyLength(first), 128u);
  CvlScelEncryptionDestruct(&enc);
  CvlScelComponentDestruct(&comp);

  // An empty connection list that is present writes no con.
  CvlScelCapabilities caps;
  CvlScelCapabilitiesConstruct(&caps, alloc_);
  EXPECT_EQ(CvlScelCapabilitiesGetConnections(&caps), nullptr);
  // A list can be present with no entries. The getter then gives a list of size 0 where it gave
  // null before, although the written text is the same for both.
  CvlVector_CvlScelConnection none;
  CvlVector_CvlScelConnectionConstruct(&none, alloc_);
  ASSERT_NE(CvlScelCapabilitiesSetConnections(&caps, &none), nullptr);
  ASSERT_NE(CvlScelCapabilitiesGetConnections(&caps), nullptr);
  EXPECT_EQ(CvlVector_CvlScelConnectionSize(CvlScelCapabilitiesGetConnections(&caps)), 0u);
  EXPECT_EQ(Caps(&caps, true), "<caps></caps>");
  CvlVector_CvlScelConnectionDestruct(&none);
  CvlScelCapabilitiesDestruct(&caps);
}

TEST_F(CvlScelRecordsMemoryTest, AConnectionThatCannotBeWrittenFailsTheCapabilities) {
  CvlScelCapabilities* caps = CvlScelCapabilitiesParseCStr(kGoldens[3].text, alloc_);
  ASSERT_NE(caps, nullptr);
  // Written before any failure is switched on, as the text the first undisturbed run must
  // reproduce.
  const std::string whole = Caps(caps, true);
  // Whichever growth of the output fails, inside a connection or around it,
  // the capabilities writer says so.
  bool failed = true;
  // Each pass makes a later allocation fail: the first for k = 1, the second for k = 2, and so on.
  // The loop ends at the first k that the writer does not reach, and the bound of 1000 stops it
  // should that never come.
  for (long k = 1; failed && k < 1000; ++k) {
    CvlString out;
    CvlStringConstruct(&out, alloc_);
    // Switched on after the string is constructed, so the count covers the serialization alone.
    CvlTestAllocatorFailAt(alloc_, k);
    const bool ok = CvlScelCapabilitiesSerialize(caps, "caps", nullptr, nullptr, true, &out);
    // Asks whether the planned failure really happened, and does so before failures are switched
    // off again for the cleanup.
    failed = CvlTestAllocatorFailures(alloc_) > 0;
    CvlTestAllocatorNoFailure(alloc_);
    // Success and failure must match exactly: a failed allocation may not pass as success, and a
    // run without one may not fail.
    EXPECT_EQ(ok, !failed) << k;
    if (ok) { EXPECT_EQ(std::string(CvlStringCStr(&out)), whole); }
    CvlStringDestruct(&out);
  }
  // Tells a loop that ended with a clean write from one that merely ran into its bound.
  EXPECT_FALSE(failed);
  CvlScelCapabilitiesDelete(caps);
}

TEST(CvlScelRecordsTest, ReadValuesFollowTheTextsExactly) {
  // An unmatched text leaves the value as it was: no letter-case match.
  const struct {
    const char* text;
    bool matches;
    uint32_t value;  // the match, or what an unmatched text must not give
  } connectionModes[] = {{"Simultaneous Open", true, 2}, {"Passive", true, 0}, {"Active", true, 1},
                         {"active", false, 1},           {"simultaneous open", false, 2},
                         {"SimultaneousOpen", false, 2}};
  // A matching text must give a value. This matters most for "Passive", whose number 0 could not
  // be told from an unset field without the null check. For an unmatched text, null and any other
  // number are both accepted: "active" must simply not give 1.
  for (const auto& c : connectionModes) {
    const std::string text = std::string("<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><comp type=\"RTP\">"
                                         "<addr connectionMode=\"") + c.text + "\"><val>v</val></addr></comp></con></caps>";
    CvlScelCapabilities* caps = CvlScelCapabilitiesParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(caps, nullptr) << text;
    const CvlScelConnection* con = CvlVector_CvlScelConnectionAt(&caps->connections, 0);
    // Goes through the record's fields directly, from the connection to its first component and on
    // to that component's first address.
    const CvlScelAddress* addr = CvlVector_CvlScelAddressAt(&CvlVector_CvlScelComponentAt(&con->component, 0)->address, 0);
    const uint32_t* mode = CvlScelAddressGetConnectionMode(addr);
    if (c.matches) {
      ASSERT_NE(mode, nullptr) << c.text;
      EXPECT_EQ(*mode, c.value) << c.text;
    } else if (mode) {
      EXPECT_NE(*mode, c.value) << c.text;
    }
    CvlScelCapabilitiesDelete(caps);
  }
  const struct {
    const char* text;
    bool value;
  } enabled[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"yes", false}, {"1", false}, {"false", false}};
  for (const auto& c : enabled) {
    const std::string text = std::string("<caps><rxsrc enabled=\"") + c.text + "\"><sid>5</sid></rxsrc></caps>";
    CvlScelCapabilities* caps = CvlScelCapabilitiesParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(caps, nullptr) << text;
    const bool* got = CvlScelReceiveSourceGetEnabled(CvlVector_CvlScelReceiveSourceAt(&caps->receiveSources, 0));
    // Even a text that reads as false makes the attribute present, so the getter must not give
    // null.
    ASSERT_NE(got, nullptr) << c.text;
    EXPECT_EQ(*got, c.value) << c.text;
    CvlScelCapabilitiesDelete(caps);
  }
  // Numbers: a signed clock rate, the mki group, a header extension without
  // a direction.
  CvlScelCapabilities* caps = CvlScelCapabilitiesParseCStr(
      "<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><rcv id=\"200\" name=\"x\"><cr>-5</cr></rcv><srtp><keys>"
      "<salt>s</salt><k>k</k><mki>9</mki><len>2</len><kdr>30</kdr></keys></srtp><eh><uri>u</uri><id>1</id></eh>"
      "</con></caps>",
      CvlAllocatorDefault());
  ASSERT_NE(caps, nullptr);
  const CvlScelConnection* con = CvlVector_CvlScelConnectionAt(&caps->connections, 0);
  const CvlScelMedia* media = CvlVector_CvlScelMediaAt(&con->receiveMedia, 0);
  EXPECT_EQ(media->id, 200u);
  // The sign is kept, so a clock rate of -5 comes back as written and is not turned into a large
  // positive number.
  EXPECT_EQ(*CvlScelMediaGetClockRate(media), -5);
  const CvlScelMasterKey* key = CvlVector_CvlScelMasterKeyAt(CvlScelSrtpGetKeys(CvlScelConnectionGetSrtp(con)), 0);
  ASSERT_NE(CvlScelMasterKeyGetMki(key), nullptr);
  EXPECT_STREQ(CvlScelMasterKeyMkiGetMkiCStr(CvlScelMasterKeyGetMki(key)), "9");
  EXPECT_EQ(*CvlScelMasterKeyMkiGetLength(CvlScelMasterKeyGetMki(key)), 2u);
  // 30 lies outside the range the schema allows, but the reader keeps it; the bound is a matter
  // for schema validation.
  EXPECT_EQ(*CvlScelMasterKeyGetKeyDerivationRate(key), 30u);
  // The lifetime was not in the text. Its getter gives null even though later children of the same
  // key, such as the derivation rate, were read.
  EXPECT_EQ(CvlScelMasterKeyGetLifeTime(key), nullptr);
  EXPECT_EQ(CvlScelRtpExtensionHeaderGetDirection(CvlVector_CvlScelRtpExtensionHeaderAt(&con->extHeaders, 0)), nullptr);
  CvlScelCapabilitiesDelete(caps);
}

TEST(CvlScelRecordsTest, TheMkiGroupReadsInEitherOrderAndIsWrittenInline) {
  // Both orders carry the same two members, with the lt before them and the kdr after, so leaving
  // the group at the wrong moment would lose a neighbour.
  const char* const orders[] = {"<mki>7</mki><len>4</len>", "<len>4</len><mki>7</mki>"};
  for (const char* group : orders) {
    const std::string text = std::string("<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><srtp><keys><salt>s</salt>"
                                         "<k>k</k><lt>9</lt>") + group + "<kdr>3</kdr></keys></srtp></con></caps>";
    CvlScelCapabilities* caps = CvlScelCapabilitiesParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(caps, nullptr) << text;
    const CvlScelConnection* con = CvlVector_CvlScelConnectionAt(&caps->connections, 0);
    const CvlScelMasterKey* key = CvlVector_CvlScelMasterKeyAt(CvlScelSrtpGetKeys(CvlScelConnectionGetSrtp(con)), 0);
    ASSERT_NE(CvlScelMasterKeyGetMki(key), nullptr) << group;
    EXPECT_STREQ(CvlScelMasterKeyMkiGetMkiCStr(CvlScelMasterKeyGetMki(key)), "7");
    EXPECT_EQ(*CvlScelMasterKeyMkiGetLength(CvlScelMasterKeyGetMki(key)), 4u);
    EXPECT_EQ(*CvlScelMasterKeyGetKeyDerivationRate(key), 3u);
    // The writer has one order, mki before len, whichever way they came in. The group adds no
    // element of its own; its members stand directly among the children of keys.
    EXPECT_EQ(Caps(caps, true),
              "<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><srtp><keys><salt>s</salt><k>k</k><lt>9</lt><mki>7</mki>"
              "<len>4</len><kdr>3</kdr></keys></srtp></con></caps>");
    CvlScelCapabilitiesDelete(caps);
  }
}

TEST_F(CvlScelRecordsMemoryTest, BadCapabilitiesAreRefusedWithTheReasonLoggedAndNothingLeft) {
  // The expected messages use long names even though the input is compact: comp is reported as
  // component, and con as connections. In the mki cases a second mki arrives before any len, so
  // length is what is missing, and a lone len is refused for want of its mki.
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><comp type=\"RTP\"><auth><meth>m</meth><extra/></auth>"
       "</comp></con></caps>",
       "Could not find element extra in schema"},
      {"<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><comp type=\"RTP\"><enc><meth>m</meth><extra/></enc>"
       "</comp></con></caps>",
       "Could not find element extra in schema"},
      {"<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><comp><addr><val>v</val></addr></comp></con></caps>",
       "Missing attributes for element <component>:\n  \"type\""},
      {"<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><rcv name=\"H264\"></rcv></con></caps>",
       "Missing attributes for element <receiveMedia>:\n  \"id\""},
      {"<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><rcv id=\"96\"></rcv></con></caps>",
       "Missing attributes for element <receiveMedia>:\n  \"name\""},
      {"<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><rcv id=\"96\" name=\"H264\"><prop x=\"1\"><nm>a</nm>"
       "<val>b</val></prop></rcv></con></caps>",
       "Attribute \"x\" NOT FOUND"},
      {"<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><rcv id=\"96\" name=\"H264\"><prop><nm>a</nm><val>b</val>"
       "<z></z></prop></rcv></con></caps>",
       "Could not find element z in schema"},
      {"<caps><con type=\"a\" profile=\"AVP\"></con></caps>", "Missing attributes for element <connections>:\n  \"id\""},
      {"<caps><con id=\"1\" profile=\"AVP\"></con></caps>", "Missing attributes for element <connections>:\n  \"type\""},
      {"<caps><con id=\"1\" type=\"a\"></con></caps>", "Missing attributes for element <connections>:\n  \"profile\""},
      {"<caps><src type=\"video\"></src></caps>", "Missing attributes for element <sources>:\n  \"id\""},
      {"<caps><src id=\"1\"></src></caps>", "Missing attributes for element <sources>:\n  \"type\""},
      // The mki group: each member once, both once the group is there.
      {"<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><srtp><keys><salt>s</salt><k>k</k><mki>1</mki><mki>2</mki>"
       "<len>1</len></keys></srtp></con></caps>",
       "Occurrences of length < 1"},
      {"<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><srtp><keys><salt>s</salt><k>k</k><len>1</len><kdr>2</kdr>"
       "</keys></srtp></con></caps>",
       "Occurrences of mki < 1"},
      {"<caps><ext><body><command>info</command></body></ext></caps>", "Missing attributes for element <body>:\n  \"id\""},
      {"<caps><ext><command></command></ext></caps>", "Missing attributes for element <command>:\n  \"id\""},
      {"<caps><ext><algorithm></algorithm></ext></caps>", "Missing attributes for element <algorithm>:\n  \"id\""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps a message from an earlier case from satisfying the check
    // below.
    testsupport::LogCapture log;
    EXPECT_EQ(CvlScelCapabilitiesParseCStr(c.text, alloc_), nullptr) << c.text;
    EXPECT_TRUE(log.handler().Contains(c.logged)) << c.text << "\n" << log.handler().Dump();
    // Some of the inputs fail deep inside the document, after outer elements were already read. A
    // count of 0 shows that the reader gave back the records it had built up to then.
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0) << c.text;
  }
}

}  // namespace

namespace {

// Texts no other field of these records holds.
const char* const kSecrets[] = {"c2UkvRZRUWSlWZy3", "a2V5S0VZa2V5S0VZa2V5", "mkiMKImki"};

// An allocator that looks into every block handed back to it for one of
// the secrets (or their first half, as a shorter overwrite would leave).
struct SecretSpotter {
  // Carries the object's own address as context, which is how Free finds its way back to the
  // counter. A copied spotter would still report to the original, so the tests hand out a pointer
  // to this member.
  CvlAllocator face{Alloc, Free, this};
  // Counts once per secret and block: a freed block that holds two of the texts adds two.
  long seen = 0;

  static void* Alloc(CvlAllocator*, size_t bytes) { return std::malloc(bytes); }
  // The search must come before the free, while the block may still be read. The size passed in
  // covers the whole block, including bytes behind a terminating zero, where the rest of an older
  // text could remain.
  static void Free(CvlAllocator* self, void* block, size_t bytes) {
    auto* me = static_cast<SecretSpotter*>(self->context);
    // Building a string from a null pointer is not allowed, so an empty release ends here.
    if (!block) return;
    const std::string text(static_cast<const char*>(block), bytes);
    // Looks for the first half of each secret. The nine characters of mkiMKImki, for example, are
    // searched as mkiM, so a block that still holds this much of the start is counted.
    for (const char* secret : kSecrets)
      if (text.find(std::string(secret, std::strlen(secret) / 2)) != std::string::npos) ++me->seen;
    std::free(block);
  }
};

TEST(CvlScelRecordsTest, KeyTextsAreWipedBeforeTheirStorageIsFreedOrReplaced) {
  SecretSpotter spotter;
  CvlAllocator* a = &spotter.face;
  // Fills a key with a secret in all three places: salt, key and mki. The temporary mki record is
  // destructed here through the same allocator, so its own release is examined as well. An ASSERT
  // inside returns from this lambda only, not from the test.
  auto newKey = [&](CvlScelMasterKey* k) {
    ASSERT_NE(CvlScelMasterKeyConstructCStr(k, kSecrets[0], kSecrets[1], a), nullptr);
    CvlScelMasterKeyMki mki;
    ASSERT_NE(CvlScelMasterKeyMkiConstructCStr(&mki, kSecrets[2], 4, a), nullptr);
    ASSERT_NE(CvlScelMasterKeySetMki(k, &mki), nullptr);
    CvlScelMasterKeyMkiDestruct(&mki);
  };
  // The input text itself lives in an ordinary string outside the watched allocator, so its
  // release is not counted.
  const std::string caps = std::string("<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><srtp><keys><salt>") +
                           kSecrets[0] + "</salt><k>" + kSecrets[1] + "</k><mki>" + kSecrets[2] +
                           "</mki><len>4</len></keys></srtp></con></caps>";
  const struct {
    const char* what;
    std::function<void()> run;
  } rows[] = {
      {"destruct", [&] {
         CvlScelMasterKey k;
         newKey(&k);
         CvlScelMasterKeyDestruct(&k);
       }},
      {"replace by setters", [&] {
         CvlScelMasterKey k;
         newKey(&k);
         // The new texts are much shorter than the old ones. If a setter reuses the storage, the
         // tail of the secret must be gone too, which shows once the block is finally freed.
         CvlScelMasterKeySetSaltCStr(&k, "s");
         CvlScelMasterKeySetKeyCStr(&k, "k");
         CvlScelMasterKeyMki other;
         CvlScelMasterKeyMkiConstructCStr(&other, "m", 1, a);
         CvlScelMasterKeySetMki(&k, &other);
         CvlScelMasterKeyMkiDestruct(&other);
         // Checked before the destruct as well, so that a leftover from replacing a text is told
         // apart from one left by the destructor.
         EXPECT_EQ(spotter.seen, 0);
         CvlScelMasterKeyDestruct(&k);
       }},
      {"assign over", [&] {
         CvlScelMasterKey k, plain;
         newKey(&k);
         CvlScelMasterKeyConstructCStr(&plain, "s", "k", a);
         // Takes over a key without an mki, so the assignment has to drop the old mki and
         // overwrite the other two secrets.
         CvlScelMasterKeyAssign(&k, &plain);
         EXPECT_EQ(spotter.seen, 0);
         CvlScelMasterKeyDestruct(&plain);
         CvlScelMasterKeyDestruct(&k);
       }},
      {"copy of the srtp", [&] {
         CvlScelSrtp srtp, copy;
         CvlScelSrtpConstruct(&srtp, a);
         CvlVector_CvlScelMasterKey keys;
         CvlVector_CvlScelMasterKeyConstruct(&keys, a);
         CvlScelMasterKey k;
         newKey(&k);
         CvlVector_CvlScelMasterKeyPushBack(&keys, &k);
         // The list has its own copy by now, so the original can go at once. The secrets then pass
         // through the list, the srtp and a copy of that srtp, and each of these is released under
         // watch.
         CvlScelMasterKeyDestruct(&k);
         CvlScelSrtpSetKeys(&srtp, &keys);
         CvlVector_CvlScelMasterKeyDestruct(&keys);
         ASSERT_NE(CvlScelSrtpConstructCopy(&copy, &srtp), nullptr);
         CvlScelSrtpDestruct(&copy);
         CvlScelSrtpDestruct(&srtp);
       }},
      {"read and delete", [&] {
         // Covers the reader too: blocks it takes from this allocator while parsing and hands back
         // along the way are searched like those of the finished record.
         CvlScelCapabilities* read = CvlScelCapabilitiesParseCStr(caps.c_str(), a);
         ASSERT_NE(read, nullptr);
         CvlScelCapabilitiesDelete(read);
       }},
  };
  for (const auto& row : rows) {
    // The counter is shared by all rows and has to start from 0, or one failing row would make the
    // later ones fail too.
    spotter.seen = 0;
    row.run();
    EXPECT_EQ(spotter.seen, 0) << row.what;
  }
}

}  // namespace

// Declared outside the unnamed namespaces and with C linkage, so that it names the fuzz target's
// function. The input is bytes with a length and needs no terminating zero.
extern "C" int ScelFuzzOneInput(const uint8_t* data, size_t size);

namespace {

TEST(CvlScelRecordsTest, TheFuzzCorpusAndItsMutationsPassTheFuzzTarget) {
  // Mutated input is mostly there to be refused, and the capture keeps those messages out of the
  // test's output. Nothing is checked in it.
  testsupport::LogCapture quiet;
  const std::vector<std::string> corpus = fuzzcorpus::Corpus(NORV_SCEL_CORPUS_DIR);
  // Without any seeds the loops below would run zero times and the test would pass without having
  // tried anything.
  ASSERT_FALSE(corpus.empty());
  // Every seed reads: the target would otherwise only see refusals.
  for (const std::string& seed : corpus) {
    // Read by pointer and size, as the fuzz target receives its input, and not as a terminated
    // string.
    CvlScelCapabilities* caps = CvlScelCapabilitiesParse(seed.data(), seed.size(), CvlAllocatorDefault());
    EXPECT_NE(caps, nullptr) << seed;
    CvlScelCapabilitiesDelete(caps);
    // The target wraps its input the same way.
    CvlScipCommands* d = CvlScipCommandsParseCStr(InInitiate(seed).c_str(), CvlAllocatorDefault());
    EXPECT_NE(d, nullptr) << seed;
    CvlScipCommandsDelete(d);
  }
  // Pieces of the vocabulary for the mutations to work with: opening and closing tags on their
  // own, a key with its two required children, the mki group and an attribute.
  const std::vector<std::string> extra = {"<con id=\"1\" type=\"a\" profile=\"AVP\">", "</con>", "<comp type=\"RTP\">",
                                          "</comp>", "<keys><salt>s</salt><k>k</k>", "<mki>1</mki><len>2</len>",
                                          "</keys>", "<ext>", "<body id=\"a\">", " connectionMode=\"Active\""};
  for (const std::string& input : corpus)
    ScelFuzzOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  // The result of the call is not looked at. What counts is that the target returns for every
  // input.
  for (const std::string& input : fuzzcorpus::Mutations(corpus, 6000, extra))
    ScelFuzzOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

namespace {

// Debian's lxml reads the long and the compact form of every golden and
// finds the same tree but for the names; from the pair it builds inputs a
// peer might send (names mixed element by element, a prefixed root, a
// default namespace), which must read as the golden does.
TEST(CvlScelRecordsTest, LxmlSeesOneTreeInBothFormsAndItsVariantsReadAsTheGolden) {
  testsupport::TempDir dir;
  // The first argument is the report file, the others are file stems. The script compares
  // attributes and text of both forms but not tag names. Then it writes three variants: one where
  // about half the elements below the root take their long names, one with a prefixed root over
  // unprefixed children, and one with a default namespace on the root. The fixed random seed gives
  // the same mixture on every run, and the exit status is 1 if anything differed.
  std::vector<std::string> args = {"/usr/bin/python3", "-c", R"(
import random, sys
from lxml import etree

def shape(tree):
    return [(sorted(e.attrib.items()), e.text or '', e.tail or '') for e in tree.iter()]

report = open(sys.argv[1], 'w')
bad = 0
rng = random.Random(20261215)
for stem in sys.argv[2:]:
    long_, compact = etree.parse(stem + '.l'), etree.parse(stem + '.c')
    if shape(long_) != shape(compact):
        print(stem, 'long and compact differ beyond names', file=report); bad += 1
        continue
    mixed = etree.fromstring(etree.tostring(compact))
    for m, l in zip(mixed.iter(), long_.iter()):
        if m is not mixed and rng.random() < 0.5:
            m.tag = l.tag
    open(stem + '.mixed', 'wb').write(etree.tostring(mixed))
    prefixed = etree.Element('{urn:norv:test}caps', nsmap={'s': 'urn:norv:test'}, attrib=compact.getroot().attrib)
    prefixed.extend(etree.fromstring(etree.tostring(compact)))
    open(stem + '.prefixed', 'wb').write(etree.tostring(prefixed))
    default = etree.fromstring(etree.tostring(compact).replace(b'<caps', b'<caps xmlns="urn:norv:test"', 1))
    if any(etree.QName(e).namespace != 'urn:norv:test' for e in default.iter()):
        print(stem, 'the default namespace does not reach every element', file=report); bad += 1
    open(stem + '.default', 'wb').write(etree.tostring(default))
sys.exit(1 if bad else 0)
)",
                                   dir.path() + "/report"};
  std::vector<std::string> stems;
  for (size_t i = 0; i < sizeof kGoldens / sizeof *kGoldens; ++i) {
    if (!kGoldens[i].conforms) continue;  // kept unknown content has no second name
    CvlScelCapabilities* caps = CvlScelCapabilitiesParseCStr(kGoldens[i].text, CvlAllocatorDefault());
    ASSERT_NE(caps, nullptr);
    const std::string stem = "g" + std::to_string(i);
    // The script expects the long form under .l and the compact one under .c, next to each other
    // on the same stem.
    dir.Write(stem + ".l", Caps(caps, false));
    dir.Write(stem + ".c", Caps(caps, true));
    CvlScelCapabilitiesDelete(caps);
    args.push_back(dir.path() + "/" + stem);
    stems.push_back(stem);
  }
  // The report is read only when the run fails, since the message after an assertion is evaluated
  // just in that case. The later loop relies on this check, because the variants exist only if the
  // script got that far.
  ASSERT_EQ(testsupport::RunProgram(args), 0) << testsupport::ReadFile(dir.path() + "/report");
  for (const std::string& stem : stems) {
    // The compact file serves as both the reference record and the reference text for its three
    // variants.
    const std::string golden = testsupport::ReadFile(dir.path() + "/" + stem + ".c");
    CvlScelCapabilities* expected = CvlScelCapabilitiesParseCStr(golden.c_str(), CvlAllocatorDefault());
    ASSERT_NE(expected, nullptr);
    for (const char* variant : {".mixed", ".prefixed", ".default"}) {
      const std::string text = testsupport::ReadFile(dir.path() + "/" + stem + variant);
      CvlScelCapabilities* read = CvlScelCapabilitiesParseCStr(text.c_str(), CvlAllocatorDefault());
      ASSERT_NE(read, nullptr) << text;
      EXPECT_TRUE(CvlScelCapabilitiesEqual(read, expected)) << text;
      // Equal records must also give equal text: whatever mixture of names or namespaces came in,
      // the writer returns to short names without a prefix.
      EXPECT_EQ(Caps(read, true), golden) << text;
      CvlScelCapabilitiesDelete(read);
    }
    CvlScelCapabilitiesDelete(expected);
  }
}

}  // namespace
