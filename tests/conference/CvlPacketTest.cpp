// Packet documents: what the writer puts on the wire, and what the reader
// makes of it (bodies kept byte for byte, contents in order, the version).

#include "conference/CvlPacket.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/KitAllocatorFixture.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

// Checks the packet document in both directions: records built by hand are written and compared
// with fixed text, and texts are parsed and their fields read back. Sample builds one packet
// holding a request, an ack and a response, and several tests write it out, parse the result and
// compare the two records. The remaining tests feed literal XML to the parser for bodies, length
// limits, unknown parts and refusals. A parsed packet belongs to the test, which has to delete it,
// while strings and lists built on the stack are destructed by hand. The last test repeats the
// parse under failing allocations.
std::string Text(const CvlString* s) { return std::string(CvlStringCStr(s), CvlStringLength(s)); }

// A packet from "sip:a\"&b" with contents request 3, ack 9, response 4.
struct Sample {
  // The one content c is reused for all three entries: each push has to take its own copy, since c
  // is changed to an ack and then to a response afterwards, yet the first entry must still read as
  // the request with id 3.
  explicit Sample(CvlAllocator* a = nullptr) {
    CvlPacketConstructCStr(&p, "sip:a\"&b", "sip:c<d", 2, a);
    CvlVector_CvlContent contents;
    CvlVector_CvlContentConstruct(&contents, a);
    CvlContent c;
    CvlRequest request;
    CvlRequestConstructCStr(&request, "<commands v=\"1\">a&amp;\"b\"</commands>", 3, a);
    CvlContentConstructRequest(&c, &request, a);
    CvlVector_CvlContentPushBack(&contents, &c);
    CvlContentSetAck(&c, 9);
    CvlVector_CvlContentPushBack(&contents, &c);
    CvlResponse response;
    CvlResponseConstructCStr(&response, "<replies></replies>", 4, a);
    // The quote inside the attribute value has to come out as &quot;, while the quotes in the
    // request body above stay as they are, because a body is already XML.
    CvlResponseSetUnparsedAttrCStr(&response, "x\"y");
    CvlContentSetResponse(&c, &response);
    CvlVector_CvlContentPushBack(&contents, &c);
    // The packet must own its contents from here on: the list and the parts it was built from are
    // destructed next, while p lives until the Sample goes.
    CvlPacketSetContents(&p, &contents);
    CvlResponseDestruct(&response);
    CvlRequestDestruct(&request);
    CvlContentDestruct(&c);
    CvlVector_CvlContentDestruct(&contents);
  }
  ~Sample() { CvlPacketDestruct(&p); }
  // The text is copied into a std::string before the CvlString that holds it is destructed.
  // EXPECT_TRUE is used because a fatal assertion cannot return from a function with a result.
  std::string Written(bool withNamespace) const {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    EXPECT_TRUE(CvlPacketSerializeDocument(&p, withNamespace, true, &out));
    const std::string text = Text(&out);
    CvlStringDestruct(&out);
    return text;
  }
  CvlPacket p;
};

const char kWritten[] =
    "<packet srcUri=\"sip:a&quot;&amp;b\" dstUri=\"sip:c&lt;d\" version=\"2\">"
    "<request transactionId=\"3\"><commands v=\"1\">a&amp;\"b\"</commands></request><ack>9</ack>"
    "<response transactionId=\"4\" unparsedAttr=\"x&quot;y\"><replies></replies></response></packet>";

TEST(CvlPacketTest, WritesAttributesEscapedAndBodiesAsTheyStand) {
  Sample sample;
  EXPECT_EQ(sample.Written(false), kWritten);
  const std::string plain = kWritten;
  // The namespaced form differs in the root tags alone, so it is derived from the plain text: 7
  // characters for "<packet" are cut from the front and 9 for "</packet>" from the end, and what
  // lies between must match exactly.
  EXPECT_EQ(sample.Written(true), "<Cvl:packet xmlns:Cvl=\"" CVLPACKET_NAMESPACE "\"" +
                                      plain.substr(7, plain.size() - 7 - 9) + "</Cvl:packet>");
  EXPECT_EQ(CvlPacketGetCurrentVersion(), 2);
  EXPECT_EQ(CvlPacketGetDocumentRoot(), CvlPacketGetSchema());
  EXPECT_STREQ(CvlPacketGetDocumentRoot()[0]->name, "packet");
  // A number that names no kind gets a fixed text rather than null, so the result can be printed
  // unchecked.
  EXPECT_STREQ(CvlContentTypeName(7), "Unknown enum");
  EXPECT_STREQ(CvlContentTypeName(CVLCONTENT_unparsed), "CVLCONTENT_unparsed");
}

TEST(CvlPacketTest, ReadsContentsInOrderWithTheirKinds) {
  Sample sample;
  // The prefixed and the plain form must read as the same record, so the checks in the loop do not
  // depend on withNamespace.
  for (bool withNamespace : {false, true}) {
    const std::string text = sample.Written(withNamespace);
    CvlPacket* p = CvlPacketParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(p, nullptr) << text;
    EXPECT_TRUE(CvlPacketEqual(p, &sample.p));
    EXPECT_TRUE(CvlPacketIsCurrentVersion(p));
    // Attribute values are unescaped on reading (&quot; and &amp; become characters again),
    // whereas the request body further down still holds its &amp;.
    EXPECT_STREQ(CvlPacketGetSrcUriCStr(p), "sip:a\"&b");
    const CvlVector_CvlContent* contents = CvlPacketGetContents(p);
    ASSERT_NE(contents, nullptr);
    ASSERT_EQ(CvlVector_CvlContentSize(contents), 3u);
    // The kinds come out as 1, 3, 2: the order of the document, not of the type numbers.
    EXPECT_EQ(CvlContentGetType(&contents->begin[0]), 1u);
    EXPECT_EQ(CvlContentGetType(&contents->begin[1]), 3u);
    EXPECT_EQ(CvlContentGetType(&contents->begin[2]), 2u);
    EXPECT_STREQ(CvlRequestGetUnparsedCStr(CvlContentGetRequest(&contents->begin[0])),
                 "<commands v=\"1\">a&amp;\"b\"</commands>");
    EXPECT_EQ(*CvlRequestGetTransactionId(CvlContentGetRequest(&contents->begin[0])), 3u);
    EXPECT_EQ(*CvlContentGetAck(&contents->begin[1]), 9u);
    // Asking for a kind the entry does not hold answers null, so a caller may probe an entry
    // without checking its type first.
    EXPECT_EQ(CvlContentGetRequest(&contents->begin[1]), nullptr);
    EXPECT_STREQ(CvlResponseGetUnparsedAttrCStr(CvlContentGetResponse(&contents->begin[2])), "x\"y");
    CvlPacketDelete(p);
  }
}

// Comments, CDATA, processing instructions, odd spacing and character references must all survive,
// so the body cannot be rebuilt from parsed events. Both empty forms give an empty string and not
// null, which EXPECT_STREQ would tell apart.
TEST(CvlPacketTest, BodiesKeepTheirInnerXmlByteForByte) {
  const struct {
    const char* in;
    const char* body;
  } cases[] = {
      {"<request transactionId=\"1\"><a  x='1'\n>&amp;&#65;<!--c--><![CDATA[<z>]]><?p d?><b/></a></request>",
       "<a  x='1'\n>&amp;&#65;<!--c--><![CDATA[<z>]]><?p d?><b/></a>"},
      {"<request transactionId=\"1\"/>", ""},
      {"<request transactionId=\"1\"></request>", ""},
      {"<request transactionId=\"1\">plain &lt; text</request>", "plain &lt; text"},
      {"<Cvl:request transactionId=\"1\"><x:a xmlns:x=\"u\"></x:a></Cvl:request>", "<x:a xmlns:x=\"u\"></x:a>"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("<packet srcUri=\"s\" dstUri=\"d\" version=\"2\">") + c.in + "</packet>";
    CvlPacket* p = CvlPacketParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(p, nullptr) << text;
    // Exactly one entry is required before begin is dereferenced below; an absent list would leave
    // nothing to read there.
    ASSERT_EQ(CvlVector_CvlContentSize(CvlPacketGetContents(p)), 1u);
    EXPECT_STREQ(CvlRequestGetUnparsedCStr(CvlContentGetRequest(CvlPacketGetContents(p)->begin)), c.body) << c.in;
    CvlPacketDelete(p);
  }
}

// A request carries a whole document: a text inside it longer than one text
// of the packet may be (a full roster, escaped, in a notify) is kept whole;
// its own reader bounds it when the carried document is read.
TEST(CvlPacketTest, ABodyMayHoldTextsLongerThanOneTextOfThePacket) {
  // 64 * 1024 gives 65536 characters, used twice: inside a body, where it is accepted, and as the
  // srcUri, where it is refused.
  const std::string roster(64 * 1024, 'r');
  const std::string body = "<commands v=\"1\"><notify><evt>" + roster + "</evt></notify></commands>";
  const std::string text = "<packet srcUri=\"s\" dstUri=\"d\" version=\"2\"><request transactionId=\"1\">" + body +
                           "</request></packet>";
  CvlPacket* p = CvlPacketParseCStr(text.c_str(), CvlAllocatorDefault());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(CvlRequestGetUnparsedCStr(CvlContentGetRequest(CvlPacketGetContents(p)->begin)), body);
  CvlPacketDelete(p);
  // The packet's own texts keep their bound.
  testsupport::LogCapture log;
  EXPECT_EQ(CvlPacketParseCStr(("<packet srcUri=\"" + roster + "\" dstUri=\"d\" version=\"2\"/>").c_str(),
                               CvlAllocatorDefault()),
            nullptr);
  EXPECT_EQ(log.handler().Count("Maximum content length exceeded"), 1);
}

// The attributes come in another order and are written back in the writer's own. The name of the
// unknown attribute is lost: extra="e" returns as unparsedAttr="e". An unknown child is kept
// whole, tags included, as an unparsed entry.
TEST(CvlPacketTest, UnknownChildrenAttributesAndOtherVersions) {
  CvlPacket* p = CvlPacketParseCStr(
      "<packet version=\"3\" dstUri=\"d\" extra=\"e\" srcUri=\"s\" via=\"v\"><foo a=\"1\">t</foo></packet>",
      CvlAllocatorDefault());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*CvlPacketGetVersion(p), 3);
  EXPECT_FALSE(CvlPacketIsCurrentVersion(p));
  EXPECT_FALSE(CvlPacketIsCurrentVersion(nullptr));
  EXPECT_STREQ(CvlPacketGetUnparsedAttrCStr(p), "e");
  EXPECT_STREQ(CvlPacketGetViaCStr(p), "v");
  const CvlVector_CvlContent* contents = CvlPacketGetContents(p);
  ASSERT_EQ(CvlVector_CvlContentSize(contents), 1u);
  EXPECT_EQ(CvlContentGetType(contents->begin), static_cast<uint32_t>(CVLCONTENT_unparsed));
  EXPECT_STREQ(CvlContentGetUnparsedCStr(contents->begin), "<foo a=\"1\">t</foo>");
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  ASSERT_TRUE(CvlPacketSerializeDocument(p, false, true, &out));
  EXPECT_EQ(Text(&out),
            "<packet srcUri=\"s\" dstUri=\"d\" via=\"v\" version=\"3\" unparsedAttr=\"e\"><foo a=\"1\">t</foo></packet>");
  CvlStringDestruct(&out);
  CvlPacketDelete(p);

  // No contents: an empty list, absent.
  p = CvlPacketParseCStr("<packet srcUri=\"s\" dstUri=\"d\" version=\"0x2\"/>", CvlAllocatorDefault());
  ASSERT_NE(p, nullptr);
  // The version is read as a number, hexadecimal included: "0x2" gives 2, which is the current
  // version.
  EXPECT_TRUE(CvlPacketIsCurrentVersion(p));
  EXPECT_EQ(CvlPacketGetContents(p), nullptr);
  CvlPacketDelete(p);

  // Capturing starts only here, so the counts below cover just the three refused texts: a missing
  // dstUri, an unclosed packet and a request without its id. Each must be reported once and under
  // its own message.
  testsupport::LogCapture log;
  EXPECT_EQ(CvlPacketParseCStr("<packet srcUri=\"s\" version=\"2\"/>", CvlAllocatorDefault()), nullptr);
  EXPECT_EQ(CvlPacketParseCStr("<packet srcUri=\"s\" dstUri=\"d\" version=\"2\"><ack>1</ack>", CvlAllocatorDefault()),
            nullptr);
  EXPECT_EQ(CvlPacketParseCStr("<packet srcUri=\"s\" dstUri=\"d\" version=\"2\"><request/></packet>",
                               CvlAllocatorDefault()),
            nullptr);
  EXPECT_EQ(log.handler().Count("CvlXsdParser: Missing attributes for element <packet>:\n  \"dstUri\""), 1);
  EXPECT_EQ(log.handler().Count("CvlXsdParser: Syntax Error"), 1);
  EXPECT_EQ(log.handler().Count("CvlXsdParser: Missing attributes for element <request>:\n  \"transactionId\""), 1);
}

// An independent parser confirms that both forms are well-formed; no schema is given, so validity
// is not checked here.
TEST(CvlPacketTest, XmllintAcceptsWrittenPackets) {
  Sample sample;
  testsupport::TempDir dir;
  for (bool withNamespace : {false, true})
    EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", dir.Write("p.xml", sample.Written(withNamespace))}), 0);
}

using CvlPacketMemoryTest = KitAllocatorTest;

TEST_F(CvlPacketMemoryTest, EveryFailedAllocationFailsTheParseAndLeavesNothing) {
  Sample sample;
  const std::string text = sample.Written(false);
  testsupport::LogCapture log;
  const long made = ForEveryFailure([&] {
    CvlPacket* p = CvlPacketParse(text.data(), text.size(), alloc_);
    // A parse that returns a packet must return a complete one, so success is compared with the
    // sample. After a failure p is null and is still handed to CvlPacketDelete.
    const bool ok = p != nullptr;
    if (ok) {
      EXPECT_TRUE(CvlPacketEqual(p, &sample.p));
    }
    CvlPacketDelete(p);
    return ok;
  });
  // Guards against a loop that passes because it hardly ran: a parse of this sample has to involve
  // more than 10.
  EXPECT_GT(made, 10);
}

}  // namespace
