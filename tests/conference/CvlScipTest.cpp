// The SCIP commands and replies documents: the exact texts they are written
// as, compact and long, how they read back, the reply codes' texts, and what
// bad input and a shortage of memory do.

#include "conference/CvlScip.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "conference/CvlScipModule.h"
#include "conference/CvlScipReplyCode.h"
#include "conference/FuzzCorpus.h"
#include "conference/ScipDocuments.h"
#include "kit/KitAllocatorFixture.h"
#include "support/LogCapture.h"

namespace {

using scipdoc::Document;
using scipdoc::NewCommands;
using scipdoc::Written;

// Has no leading or trailing space: the expected texts put one after "<CvlScip:commands " or
// "<CvlScip:replies " and one before version. Both kinds of document declare this same namespace.
const char kNs[] = "xmlns:CvlScip=\"http://ns.norv.invalid/ns/CvlScip.xsd\"";

// The session initiate the dialogs send to open a session.
CvlScipCommands* NewInitiate(CvlAllocator* allocator = nullptr) {
  // Each part follows one pattern: construct it, hand it to a setter or constructor, destruct it
  // at once. This relies on the receiver keeping its own copy, because the document is written
  // long after init, caps, ids and id are gone.
  CvlScipSessionInitiate init;
  CvlScipSessionInitiateConstructCStr(&init, "Alice", allocator);
  CvlScelCapabilities caps;
  CvlScelCapabilitiesConstructDefault(&caps, allocator);
  CvlScelCapabilitiesSetBandwidth(&caps, 1024);
  CvlScipSessionInitiateSetCapabilities(&init, &caps);
  CvlScelCapabilitiesDestruct(&caps);
  CvlVector_CvlProtocolIdentity ids;
  CvlVector_CvlProtocolIdentityConstruct(&ids, allocator);
  CvlProtocolIdentity id;
  CvlProtocolIdentityConstructCStr(&id, "Norv", "4.2", allocator);
  CvlVector_CvlProtocolIdentityPushBack(&ids, &id);
  CvlProtocolIdentityDestruct(&id);
  CvlScipSessionInitiateSetIdentity(&init, &ids);
  CvlVector_CvlProtocolIdentityDestruct(&ids);
  // An explicit false still produces <ff>false</ff>, whereas an unset flag would leave the element
  // out.
  CvlScipSessionInitiateSetFocusFlag(&init, false);
  CvlScipSessionInitiateSetToCStr(&init, "scip:bob@b.invalid");
  CvlScipSessionInitiateSetEndpointIdCStr(&init, "ep-9");
  CvlScipCommandBody body;
  CvlScipCommandBodyConstructSessionInitiate(&body, &init, allocator);
  CvlScipSessionInitiateDestruct(&init);
  // Dialog 3 with remote 0 gives a document that has <local>3</local> and no <remote>, as before
  // the other side has answered. The caller owns the result and must hand it to
  // CvlScipCommandsDelete.
  CvlScipCommands* d = NewCommands(&body, 3, 0, allocator);
  CvlScipCommandBodyDestruct(&body);
  return d;
}

TEST(CvlScipTest, TheSessionInitiateIsWrittenExactlyCompactAndLongAndReadsBack) {
  CvlScipCommands* d = NewInitiate();
  ASSERT_NE(d, nullptr);
  // The second argument of Document asks for the namespace and the root's prefix, the third for
  // the compact names. The two are independent of each other.
  const std::string compact = Document(d, false, true);
  EXPECT_EQ(compact,
            "<commands version=\"1\"><from>scip:alice@a.invalid</from><command><dialogId><local>3</local></dialogId>"
            "<sInit><dt>Alice</dt><caps><bw>1024</bw></caps><id><n>Norv</n><v>4.2</v></id><ff>false</ff>"
            "<to>scip:bob@b.invalid</to><epId>ep-9</epId></sInit></command></commands>");
  // With the namespace asked for, only the root element carries the CvlScip: prefix and the xmlns
  // attribute. The children stay unprefixed, and the names are the long ones.
  const std::string ns = Document(d, true, false);
  EXPECT_EQ(ns, std::string("<CvlScip:commands ") + kNs +
                    " version=\"1\"><from>scip:alice@a.invalid</from><command><dialogId><local>3</local></dialogId>"
                    "<sessionInitiate><displayText>Alice</displayText><capabilities><bandwidth>1024</bandwidth>"
                    "</capabilities><identity><name>Norv</name><version>4.2</version></identity>"
                    "<focusFlag>false</focusFlag><to>scip:bob@b.invalid</to><endpointId>ep-9</endpointId>"
                    "</sessionInitiate></command></CvlScip:commands>");
  // The third form, long and without a prefix, is not compared with a literal here but must still
  // read back equal. One parser takes all three without being told which form it gets.
  for (const std::string& text : {compact, ns, Document(d, false, false)}) {
    CvlScipCommands* back = CvlScipCommandsParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(back, nullptr) << text;
    EXPECT_TRUE(CvlScipCommandsEqual(back, d)) << text;
    EXPECT_TRUE(CvlScipCommandsIsCurrentVersion(back));
    const CvlScipCommand* c = CvlVector_CvlScipCommandAt(&back->command, 0);
    EXPECT_EQ(CvlScipCommandBodyGetType(CvlScipCommandGetBody(c)), CVLSCIPCOMMANDBODY_sessionInitiate);
    // An optional value is returned as a pointer, so null means it was absent from the document. A
    // plain bool could not tell that from isFocus="false".
    EXPECT_EQ(CvlScipCommandGetIsFocus(c), nullptr);
    EXPECT_EQ(CvlProtocolDialogIdGetRemote(CvlScipCommandGetDialogId(c)), nullptr);
    EXPECT_STREQ(CvlScipSessionInitiateGetDisplayTextCStr(CvlScipCommandGetSessionInitiate(c)), "Alice");
    CvlScipCommandsDelete(back);
  }
  CvlScipCommandsDelete(d);
}

// One body in each of its forms: the element and field names compact and long.
struct BodyCase {
  // Names the row in a failure message, through SCOPED_TRACE.
  const char* what;
  // Constructs the body in raw storage passed by the caller. After true the caller owns the body
  // and must destruct it; after false there is nothing to destruct.
  std::function<bool(CvlScipCommandBody*)> make;
  // Just the text between </dialogId> and </command>, since the test adds the same head and tail
  // around each row.
  const char* compact;
  const char* longForm;
};

bool Resources(CvlVector_CvlString* v) {
  // Constructs v itself, so it must be given raw storage and the caller must destruct it
  // afterwards. The two entries match the count of 2 that the unsubscribe row passes on.
  CvlVector_CvlStringConstruct(v, nullptr);
  return CvlVector_CvlStringPushBackCStr(v, "r:1") && CvlVector_CvlStringPushBackCStr(v, "r:2");
}

// Each row that wraps a typed message builds it, constructs the body from it, and destructs it
// before returning the saved result. The result is held in ok so that the message is released
// whether or not the body could be made.
const BodyCase kBodies[] = {
    {"accept",
     [](CvlScipCommandBody* b) {
       CvlScipSessionAccept x;
       CvlScipSessionAcceptConstruct(&x, nullptr);
       CvlScipSessionAcceptSetEndpointIdCStr(&x, "e");
       const bool ok = CvlScipCommandBodyConstructSessionAccept(b, &x, nullptr);
       CvlScipSessionAcceptDestruct(&x);
       return ok;
     },
     "<sAcc><epId>e</epId></sAcc>", "<sessionAccept><endpointId>e</endpointId></sessionAccept>"},
    {"reject",
     [](CvlScipCommandBody* b) {
       CvlScipSessionReject x;
       CvlScipSessionRejectConstruct(&x, nullptr);
       // With no fields set the element is still written, as an opening and a closing tag rather
       // than in the self-closing form.
       const bool ok = CvlScipCommandBodyConstructSessionReject(b, &x, nullptr);
       CvlScipSessionRejectDestruct(&x);
       return ok;
     },
     "<sRej></sRej>", "<sessionReject></sessionReject>"},
    {"terminate with extreme numbers",
     [](CvlScipCommandBody* b) {
       CvlScipSessionTerminate x;
       CvlScipSessionTerminateConstruct(&x, nullptr);
       CvlScipSessionTerminateSetWhoCStr(&x, "scip:w");
       // The reason is signed, so -1 must come out as "-1" and not as 4294967295. The answer row
       // below checks the opposite case.
       CvlScipSessionTerminateSetReason(&x, -1);
       const bool ok = CvlScipCommandBodyConstructSessionTerminate(b, &x, nullptr);
       CvlScipSessionTerminateDestruct(&x);
       return ok;
     },
     "<sTerm><who>scip:w</who><rsn>-1</rsn></sTerm>",
     "<sessionTerminate><who>scip:w</who><reason>-1</reason></sessionTerminate>"},
    {"answer with expiry",
     [](CvlScipCommandBody* b) {
       CvlScipSessionAnswer x;
       CvlScipSessionAnswerConstructCStr(&x, "B", nullptr);
       // The largest 32-bit unsigned value. Written through a signed type it would come out as -1,
       // so the exact text proves that the unsigned range survives.
       CvlScipSessionAnswerSetExpires(&x, 4294967295u);
       CvlScipSessionAnswerSetFocusFlag(&x, true);
       const bool ok = CvlScipCommandBodyConstructSessionAnswer(b, &x, nullptr);
       CvlScipSessionAnswerDestruct(&x);
       return ok;
     },
     "<sAns><dt>B</dt><exp>4294967295</exp><ff>true</ff></sAns>",
     "<sessionAnswer><displayText>B</displayText><expires>4294967295</expires><focusFlag>true</focusFlag>"
     "</sessionAnswer>"},
    {"update",
     [](CvlScipCommandBody* b) {
       CvlScipSessionUpdate x;
       CvlScipSessionUpdateConstruct(&x, nullptr);
       const bool ok = CvlScipCommandBodyConstructSessionUpdate(b, &x, nullptr);
       CvlScipSessionUpdateDestruct(&x);
       return ok;
     },
     "<sUpd></sUpd>", "<sessionUpdate></sessionUpdate>"},
    {"info",
     [](CvlScipCommandBody* b) {
       CvlScipInfo x;
       // The content is markup carried as text: <i a="1"/> becomes &lt;i a=&quot;1&quot;/>, with
       // the final > left alone. The id is an attribute, and its & is escaped in the same way, n&1
       // giving n&amp;1.
       CvlScipInfoConstructCStr(&x, "<i a=\"1\"/>", "n&1", nullptr);
       const bool ok = CvlScipCommandBodyConstructInfo(b, &x, nullptr);
       CvlScipInfoDestruct(&x);
       return ok;
     },
     "<info id=\"n&amp;1\"><ct>&lt;i a=&quot;1&quot;/></ct></info>",
     "<info id=\"n&amp;1\"><content>&lt;i a=&quot;1&quot;/></content></info>"},
    {"subscribe from two resources",
     [](CvlScipCommandBody* b) {
       const char* const resources[] = {"r:1", "r:2"};
       CvlScipSubscribe x;
       // A failed constructor leaves x unconstructed, so this path returns without destructing it.
       if (!CvlScipSubscribeConstructCStr(&x, resources, 2, "pkg", 3600, nullptr)) return false;
       CvlScipSubscribeSetSuppressIfMatchCStr(&x, "t");
       // In a subscribe the element keeps the name endpointId even in the compact form, unlike the
       // accept row above, where the same setting is written as epId. The expected texts pin that
       // difference.
       CvlScipSubscribeSetEndpointIdCStr(&x, "e");
       const bool ok = CvlScipCommandBodyConstructSubscribe(b, &x, nullptr);
       CvlScipSubscribeDestruct(&x);
       return ok;
     },
     "<sub suppressIfMatch=\"t\"><rsrc>r:1</rsrc><rsrc>r:2</rsrc><pkg>pkg</pkg><dur>3600</dur>"
     "<endpointId>e</endpointId></sub>",
     "<subscribe suppressIfMatch=\"t\"><resource>r:1</resource><resource>r:2</resource><package>pkg</package>"
     "<duration>3600</duration><endpointId>e</endpointId></subscribe>"},
    {"unsubscribe",
     [](CvlScipCommandBody* b) {
       CvlVector_CvlString r;
       Resources(&r);
       CvlString pkg;
       CvlStringConstructCStr(&pkg, "pkg", nullptr);
       CvlScipUnsubscribe x;
       // The constructor takes a pointer to the first string and a count, not the vector, so the 2
       // must agree with what Resources pushed. It has to copy the strings, as r and pkg are
       // destructed before x is used.
       bool ok = CvlScipUnsubscribeConstruct(&x, r.begin, 2, &pkg, nullptr);
       CvlVector_CvlStringDestruct(&r);
       CvlStringDestruct(&pkg);
       if (!ok) return false;
       CvlScipUnsubscribeSetEndpointIdCStr(&x, "e");
       ok = CvlScipCommandBodyConstructUnsubscribe(b, &x, nullptr);
       CvlScipUnsubscribeDestruct(&x);
       return ok;
     },
     "<cUnsub><rsrc>r:1</rsrc><rsrc>r:2</rsrc><pkg>pkg</pkg><endpointId>e</endpointId></cUnsub>",
     "<unsubscribe><resource>r:1</resource><resource>r:2</resource><package>pkg</package>"
     "<endpointId>e</endpointId></unsubscribe>"},
    {"notify",
     [](CvlScipCommandBody* b) {
       CvlScipNotify x;
       // The event is again markup carried as text: <ev>1</ev> is written as &lt;ev>1&lt;/ev>. The
       // last string is the tag, written as <et> in the compact form and <eTag> in the long one.
       CvlScipNotifyConstructCStr(&x, "r:1", "pkg", "<ev>1</ev>", "t7", nullptr);
       const bool ok = CvlScipCommandBodyConstructNotify(b, &x, nullptr);
       CvlScipNotifyDestruct(&x);
       return ok;
     },
     "<noti><rsrc>r:1</rsrc><pkg>pkg</pkg><evt>&lt;ev>1&lt;/ev></evt><et>t7</et></noti>",
     "<notify><resource>r:1</resource><package>pkg</package><event>&lt;ev>1&lt;/ev></event><eTag>t7</eTag>"
     "</notify>"},
    {"publish",
     [](CvlScipCommandBody* b) {
       CvlScipPublish x;
       CvlScipPublishConstruct(&x, nullptr);
       CvlScipPublishSetIfMatchCStr(&x, "t");
       // Neither ifMatch nor expire has a short name, so the two expected texts differ in the
       // outer element alone.
       CvlScipPublishSetExpire(&x, 60);
       const bool ok = CvlScipCommandBodyConstructPublish(b, &x, nullptr);
       CvlScipPublishDestruct(&x);
       return ok;
     },
     "<pub><ifMatch>t</ifMatch><expire>60</expire></pub>",
     "<publish><ifMatch>t</ifMatch><expire>60</expire></publish>"},
    {"generic command",
     [](CvlScipCommandBody* b) {
       CvlScipGenericCommand x;
       // The first string becomes the content element and the second the protocol attribute, the
       // reverse of the order in which they appear in the written text.
       CvlScipGenericCommandConstructCStr(&x, "p", "CMCP", nullptr);
       const bool ok = CvlScipCommandBodyConstructGenericCommand(b, &x, nullptr);
       CvlScipGenericCommandDestruct(&x);
       return ok;
     },
     "<genCmd protocol=\"CMCP\"><cnt>p</cnt></genCmd>",
     "<genericCommand protocol=\"CMCP\"><content>p</content></genericCommand>"},
    {"kept body", [](CvlScipCommandBody* b) { return CvlScipCommandBodyConstructUnparsedCStr(b, "<x y=\"1\">z</x>", nullptr); },
     "<x y=\"1\">z</x>", "<x y=\"1\">z</x>"},
    {"no body", [](CvlScipCommandBody* b) { return CvlScipCommandBodyConstructDefault(b, nullptr); }, "", ""},
};

TEST(CvlScipTest, EveryBodyUsesItsShortNamesOnlyInCompactFormAndReadsBackFromBoth) {
  // Unlike the session initiate above, dialog 5 here has remote 8, so both halves of the dialog id
  // are written and read back for each body.
  const std::string head = "<commands version=\"1\"><from>scip:alice@a.invalid</from><command><dialogId><local>"
                           "5</local><remote>8</remote></dialogId>";
  const std::string tail = "</command></commands>";
  for (const BodyCase& c : kBodies) {
    SCOPED_TRACE(c.what);
    CvlScipCommandBody body;
    // A fatal check, because body is raw storage until make succeeds: going on after a failure
    // would write and destruct something that was never constructed.
    ASSERT_TRUE(c.make(&body));
    CvlScipCommands* d = NewCommands(&body, 5, 8, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Document(d, false, true), head + c.compact + tail);
    EXPECT_EQ(Document(d, false, false), head + c.longForm + tail);
    for (bool compact : {true, false}) {
      const std::string text = Document(d, false, compact);
      CvlScipCommands* back = CvlScipCommandsParseCStr(text.c_str(), CvlAllocatorDefault());
      ASSERT_NE(back, nullptr) << text;
      EXPECT_TRUE(CvlScipCommandsEqual(back, d)) << text;
      // Also compares the kind, so that a typed body which came back as a kept, unparsed one would
      // be reported as such. The row without a body has kind 0 on both sides.
      EXPECT_EQ(CvlScipCommandBodyGetType(CvlScipCommandGetBody(CvlVector_CvlScipCommandAt(&back->command, 0))),
                CvlScipCommandBodyGetType(&body));
      CvlScipCommandsDelete(back);
    }
    CvlScipCommandsDelete(d);
    CvlScipCommandBodyDestruct(&body);
  }
}

// A commands document of one CMCP generic command carrying content,
// written compact; empty when it cannot be built.
std::string WrittenGenericCommand(const std::string& content) {
  CvlScipGenericCommand g;
  // On failure g was not constructed, so there is nothing to release before returning.
  if (!CvlScipGenericCommandConstructCStr(&g, content.c_str(), "CMCP", nullptr)) return "";
  CvlScipCommandBody body;
  const bool built = CvlScipCommandBodyConstructGenericCommand(&body, &g, nullptr);
  CvlScipGenericCommandDestruct(&g);
  // Without a body no document is tried, and the next line destructs the body only if it was
  // built. The document holds its own copy, since it is written after both the command and the
  // body are gone.
  CvlScipCommands* d = built ? NewCommands(&body, 1, 2, nullptr) : nullptr;
  if (built) CvlScipCommandBodyDestruct(&body);
  if (d == nullptr) return "";
  const std::string text = Document(d, false, true);
  CvlScipCommandsDelete(d);
  return text;
}

// "protocol: content" of the generic command such a document holds, or
// "(unread)".
std::string ReadGenericCommand(const std::string& text) {
  CvlScipCommands* back = CvlScipCommandsParseCStr(text.c_str(), CvlAllocatorDefault());
  const CvlScipGenericCommand* read =
      back ? CvlScipCommandGetGenericCommand(CvlVector_CvlScipCommandAt(&back->command, 0)) : nullptr;
  // The protocol and content are copied into a std::string here, while the document still exists.
  // The pointers from the getters must not be used after the delete below.
  const std::string got = read ? std::string(CvlScipGenericCommandGetProtocolCStr(read)) + ": " +
                                     CvlScipGenericCommandGetContentCStr(read)
                               : "(unread)";
  if (back) CvlScipCommandsDelete(back);
  return got;
}

TEST(CvlScipTest, TextFieldsCarryADocumentEscapedAndGiveItBackUnchanged) {
  // A packet as a CMCP generic command carries it, with the characters the
  // writer must keep well-formed: "]]>", a control byte, quotes.
  const std::string packet =
      "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request transactionId=\"1\"><![CDATA[x]]></request>"
      "</packet> & ]]> 'q' \"d\"";
  // The control byte \x01 goes at the very end, so its replacement can be checked just before the
  // closing </cnt>. XML 1.0 has no way to write that character, not even as a reference.
  const std::string text = WrittenGenericCommand(packet + "\x01");
  // < and the quotes in the packet are escaped, so the carried markup cannot be taken for elements
  // of the outer document.
  EXPECT_NE(text.find("<cnt>&lt;packet srcUri=&quot;a&quot;"), std::string::npos) << text;
  // XML forbids "]]>" in plain character data. The packet holds it twice, once closing its own
  // CDATA section and once bare, and neither may survive unescaped.
  EXPECT_EQ(text.find("]]>"), std::string::npos) << text;
  // The > after "]]" becomes &gt;, single quotes stay as they are, and the control byte is written
  // as EF BF BD, the UTF-8 bytes of U+FFFD.
  EXPECT_NE(text.find("]]&gt; 'q' &quot;d&quot;\xEF\xBF\xBD</cnt>"), std::string::npos) << text;
  // The escapes undo themselves on reading, but the replacement of the control byte does not: it
  // comes back as U+FFFD, not as \x01.
  EXPECT_EQ(ReadGenericCommand(text), "CMCP: " + packet + "\xEF\xBF\xBD");
}

TEST(CvlScipTest, AGenericCommandCarriesAPacketLongerThanOneTextOfItsDocument) {
  // A full roster's CMCP packet is far longer than the 10240 bytes one
  // text of a document may hold; the document's own limit bounds it.
  std::string packet = "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request transactionId=\"1\">";
  while (packet.size() < 150000) packet += "<p><uri>scip:p@x.invalid</uri><dt>P &amp; Q</dt></p>";
  // The closing tags come after the loop has passed 150000 bytes, so the content is a little
  // longer than that. The written text is longer still, since each < grows to &lt; and each &amp;
  // to &amp;amp;.
  packet += "</request></packet>";
  // Reading must undo exactly one level of escaping: "P &amp; Q" is written as "P &amp;amp; Q" and
  // has to come back as "P &amp; Q", not as "P & Q".
  EXPECT_EQ(ReadGenericCommand(WrittenGenericCommand(packet)), "CMCP: " + packet);
}

TEST(CvlScipTest, ANotifyEventKeepsItsDocumentWellFormedAndReadsBack) {
  // Holds "]]>" twice, at the end of a CDATA section and on its own, next to tags whose > needs no
  // escape.
  const std::string event = "<ev><![CDATA[a]]></ev> ]]> & \"q\"";
  CvlScipNotify n;
  // The joined string is a temporary that ends with this statement, so the constructor must copy
  // the text rather than keep the pointer.
  ASSERT_TRUE(CvlScipNotifyConstructCStr(&n, "r:1", "pkg", (event + "\x02").c_str(), "t", nullptr));
  CvlScipCommandBody body;
  ASSERT_TRUE(CvlScipCommandBodyConstructNotify(&body, &n, nullptr));
  CvlScipNotifyDestruct(&n);
  CvlScipCommands* d = NewCommands(&body, 1, 2, nullptr);
  CvlScipCommandBodyDestruct(&body);
  ASSERT_NE(d, nullptr);
  const std::string text = Document(d, false, true);
  // Shows the rule for > in one line: it stays bare in &lt;ev> and &lt;/ev>, but turns into &gt;
  // after "]]". The trailing \x02 is written as U+FFFD.
  EXPECT_NE(text.find("<evt>&lt;ev>&lt;![CDATA[a]]&gt;&lt;/ev> ]]&gt; &amp; &quot;q&quot;\xEF\xBF\xBD</evt>"),
            std::string::npos)
      << text;
  CvlScipCommands* back = CvlScipCommandsParseCStr(text.c_str(), CvlAllocatorDefault());
  ASSERT_NE(back, nullptr);
  const CvlScipNotify* read = CvlScipCommandGetNotify(CvlVector_CvlScipCommandAt(&back->command, 0));
  // Stops the test before the event is read if the body did not come back as a notify.
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(CvlScipNotifyGetEventCStr(read)), event + "\xEF\xBF\xBD");
  CvlScipCommandsDelete(back);
  CvlScipCommandsDelete(d);
}

TEST(CvlScipTest, TheDisplayTextEscapesLessThanAmpersandAndQuotesButNotGreaterThan) {
  CvlScipSessionInitiate init;
  ASSERT_TRUE(CvlScipSessionInitiateConstructCStr(&init, "a<b&\"c\">d", nullptr));
  // Writes the message alone, without a document around it. The caller gives the outer element's
  // name while the flag picks the names of the children, so "sInit" has to go with true and
  // "sessionInitiate" with false to get a consistent form.
  EXPECT_EQ(Written([&](CvlString* out) { return CvlScipSessionInitiateSerialize(&init, "sInit", nullptr, nullptr, true, out); }),
            "<sInit><dt>a&lt;b&amp;&quot;c&quot;>d</dt></sInit>");
  EXPECT_EQ(Written([&](CvlString* out) {
              return CvlScipSessionInitiateSerialize(&init, "sessionInitiate", nullptr, nullptr, false, out);
            }),
            "<sessionInitiate><displayText>a&lt;b&amp;&quot;c&quot;>d</displayText></sessionInitiate>");
  CvlScipSessionInitiateDestruct(&init);
}

TEST(CvlScipTest, HeaderFocusFlagAtomicAndKeptAttributesAreWrittenOnlyWhenSet) {
  CvlScipCommandBody body;
  // A default body has kind 0 and writes nothing, which leaves the attributes and the dialog id as
  // the only content of the command.
  CvlScipCommandBodyConstructDefault(&body, nullptr);
  CvlScipCommands* d = NewCommands(&body, 2, 0, nullptr);
  ASSERT_NE(d, nullptr);
  // Points into the document, so the setters below change d itself and the next Document call
  // shows the result.
  CvlScipCommand* c = CvlVector_CvlScipCommandAt(&d->command, 0);
  // The starting point: with nothing optional set, neither atomic, isFocus nor unparsedAttr
  // appears.
  EXPECT_EQ(Document(d, false, true),
            "<commands version=\"1\"><from>scip:alice@a.invalid</from><command><dialogId><local>2</local>"
            "</dialogId></command></commands>");
  // Set to false on purpose. The attribute must still be written, which shows that being set is
  // kept apart from the value.
  ASSERT_TRUE(CvlScipCommandSetIsFocus(c, false));
  ASSERT_TRUE(CvlScipCommandsSetAtomic(d, 2));
  ASSERT_TRUE(CvlScipCommandSetUnparsedAttrCStr(c, "k"));
  const std::string text = Document(d, false, true);
  // The attribute order belongs to the writer and not to the order of the calls: atomic comes
  // before version although version was given when the document was constructed.
  EXPECT_EQ(text,
            "<commands atomic=\"2\" version=\"1\"><from>scip:alice@a.invalid</from><command isFocus=\"false\" "
            "unparsedAttr=\"k\"><dialogId><local>2</local></dialogId></command></commands>");
  CvlScipCommands* back = CvlScipCommandsParseCStr(text.c_str(), CvlAllocatorDefault());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(CvlScipCommandsEqual(back, d));
  const CvlScipCommand* read = CvlVector_CvlScipCommandAt(&back->command, 0);
  // Presence is checked first, then the value. A reader that dropped isFocus="false" as if it were
  // a default would fail here.
  ASSERT_NE(CvlScipCommandGetIsFocus(read), nullptr);
  EXPECT_FALSE(*CvlScipCommandGetIsFocus(read));
  EXPECT_EQ(CvlScipCommandBodyGetType(CvlScipCommandGetBody(read)), 0u);
  CvlScipCommandsDelete(back);
  CvlScipCommandsDelete(d);
  CvlScipCommandBodyDestruct(&body);
}

// A replies document of one or more replies from "scip:bob@b.invalid".
CvlScipReplies* NewReplies(const std::vector<CvlScipReply>& replies) {
  // The replies are nested in three steps, list, content and document, and each step copies the
  // one before, so the list and the content are destructed on the way. The caller's replies stay
  // the caller's.
  CvlVector_CvlScipReply list;
  CvlVector_CvlScipReplyConstruct(&list, nullptr);
  for (const CvlScipReply& r : replies) CvlVector_CvlScipReplyPushBack(&list, &r);
  CvlScipRepliesContent content;
  CvlScipRepliesContentConstructReply(&content, &list, nullptr);
  CvlVector_CvlScipReplyDestruct(&list);
  // Allocated and constructed in two steps because the caller releases the document with
  // CvlScipRepliesDelete, which gives back the memory as well as the contents.
  auto* d = static_cast<CvlScipReplies*>(CvlAlloc(CvlAllocatorDefault(), sizeof(CvlScipReplies)));
  CvlScipRepliesConstructCStr(d, "scip:bob@b.invalid", &content, CvlScipRepliesGetCurrentVersion(), nullptr);
  CvlScipRepliesContentDestruct(&content);
  return d;
}

// Builds a reply without a body, error text or duration. It is returned as a plain struct copy
// that shares whatever the reply points to, so exactly one copy must be given to
// CvlScipReplyDestruct.
CvlScipReply Reply(uint32_t local, uint32_t remote, int32_t result) {
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, local, nullptr);
  // A remote of 0 means there is none, so the element is left out instead of being written as
  // <remote>0</remote>.
  if (remote) CvlProtocolDialogIdSetRemote(&id, remote);
  CvlScipReply r;
  CvlScipReplyConstruct(&r, &id, result, nullptr);
  CvlProtocolDialogIdDestruct(&id);
  return r;
}

TEST(CvlScipTest, RepliesAreWrittenExactlyAndReadBackInOrder) {
  // Each case is first written alone in its three forms, then all of them go into one document
  // that is read back.
  struct Case {
    const char* what;
    // Adds the optional parts to a reply that already has its dialog id and result.
    std::function<void(CvlScipReply*)> fill;
    int32_t result;
    uint32_t remote;
    const char* compact;
    // Null when the long form is the same as the compact one, which holds for the rows without a
    // typed body.
    const char* longForm;
  };
  // The order of the rows matters: the checks after the loop look at index 0 for a reply without a
  // body, index 2 for the result -12 and index 3 for the kept body.
  const Case cases[] = {
      {"taken", [](CvlScipReply*) {}, 200, 7, "<reply result=\"200\"><dialogId><local>3</local><remote>7</remote></dialogId></reply>",
       nullptr},
      {"no dialog", [](CvlScipReply*) {}, 404, 0, "<reply result=\"404\"><dialogId><local>3</local></dialogId></reply>",
       nullptr},
      {"negative", [](CvlScipReply* r) { CvlScipReplySetIsFocus(r, true); }, -12, 0,
       "<reply isFocus=\"true\" result=\"-12\"><dialogId><local>3</local></dialogId></reply>", nullptr},
      {"error text, duration and a kept body",
       [](CvlScipReply* r) {
         // Error text is escaped, "why <not>" giving "why &lt;not>", while the kept body in the
         // same row is written back as markup, after the duration.
         CvlScipReplySetErrorInfoCStr(r, "why <not>");
         CvlScipReplySetDuration(r, 30);
         CvlScipReplyBody b;
         CvlScipReplyBodyConstructUnparsedCStr(&b, "<odd k=\"v\"></odd>", nullptr);
         CvlScipReplySetBody(r, &b);
         CvlScipReplyBodyDestruct(&b);
       },
       200, 7,
       "<reply result=\"200\"><dialogId><local>3</local><remote>7</remote></dialogId><errorInfo>why &lt;not>"
       "</errorInfo><duration>30</duration><odd k=\"v\"></odd></reply>",
       nullptr},
      {"publish acknowledged with only its shortest expiry",
       [](CvlScipReply* r) {
         CvlScipPublishAck a;
         CvlScipPublishAckConstruct(&a, nullptr);
         // Sets nothing but the shortest expiry, so the acknowledgement must leave out its tag and
         // its normal expiry.
         CvlScipPublishAckSetMinExpire(&a, 900);
         CvlScipReplyBody b;
         CvlScipReplyBodyConstructPublishAck(&b, &a, nullptr);
         CvlScipReplySetBody(r, &b);
         CvlScipReplyBodyDestruct(&b);
         CvlScipPublishAckDestruct(&a);
       },
       402, 7,
       "<reply result=\"402\"><dialogId><local>3</local><remote>7</remote></dialogId><pubAck><minExpire>900"
       "</minExpire></pubAck></reply>",
       "<reply result=\"402\"><dialogId><local>3</local><remote>7</remote></dialogId><publishAck><minExpire>900"
       "</minExpire></publishAck></reply>"},
      {"publish acknowledged",
       [](CvlScipReply* r) {
         CvlScipPublishAck a;
         CvlScipPublishAckConstruct(&a, nullptr);
         CvlScipPublishAckSetEtagCStr(&a, "e1");
         CvlScipPublishAckSetExpire(&a, 3600);
         CvlScipReplyBody b;
         CvlScipReplyBodyConstructPublishAck(&b, &a, nullptr);
         // The reply takes a copy of the body, as b and a are both destructed right after it while
         // the reply is written later.
         CvlScipReplySetBody(r, &b);
         CvlScipReplyBodyDestruct(&b);
         CvlScipPublishAckDestruct(&a);
       },
       200, 7,
       "<reply result=\"200\"><dialogId><local>3</local><remote>7</remote></dialogId><pubAck><etag>e1</etag>"
       "<expire>3600</expire></pubAck></reply>",
       "<reply result=\"200\"><dialogId><local>3</local><remote>7</remote></dialogId><publishAck><etag>e1</etag>"
       "<expire>3600</expire></publishAck></reply>"},
      {"subscribe acknowledged",
       [](CvlScipReply* r) {
         CvlScipSubscribeAck a;
         // The duration is a constructor argument here, whereas the publish acknowledgement starts
         // empty and gets its values from setters.
         CvlScipSubscribeAckConstruct(&a, 3600, nullptr);
         CvlScipReplyBody b;
         CvlScipReplyBodyConstructSubscribeAck(&b, &a, nullptr);
         CvlScipReplySetBody(r, &b);
         CvlScipReplyBodyDestruct(&b);
         CvlScipSubscribeAckDestruct(&a);
       },
       200, 7,
       "<reply result=\"200\"><dialogId><local>3</local><remote>7</remote></dialogId><subAck><dur>3600</dur>"
       "</subAck></reply>",
       "<reply result=\"200\"><dialogId><local>3</local><remote>7</remote></dialogId><subscribeAck><duration>3600"
       "</duration></subscribeAck></reply>"},
  };
  const std::string head = "<replies version=\"1\"><from>scip:bob@b.invalid</from>";
  std::vector<CvlScipReply> all;
  std::string allCompact;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CvlScipReply r = Reply(3, c.remote, c.result);
    c.fill(&r);
    // The braces make a plain copy of r that shares its storage. That works because the document
    // copies what it needs, and r itself stays valid for the list built below.
    CvlScipReplies* d = NewReplies({r});
    const std::string longForm = c.longForm ? c.longForm : c.compact;
    EXPECT_EQ(Document(d, false, true), head + c.compact + "</replies>");
    EXPECT_EQ(Document(d, false, false), head + longForm + "</replies>");
    EXPECT_EQ(Document(d, true, false),
              std::string("<CvlScip:replies ") + kNs + " version=\"1\"><from>scip:bob@b.invalid</from>" + longForm +
                  "</CvlScip:replies>");
    CvlScipRepliesDelete(d);
    // Hands r over to the list, so it is not destructed in this loop. Its storage is released
    // once, at the end of the test.
    all.push_back(r);
    // Gathers the compact texts in row order. The document of all replies must equal them joined
    // together with nothing in between.
    allCompact += c.compact;
  }
  // Every reply in one document, in order, from both forms.
  CvlScipReplies* d = NewReplies(all);
  EXPECT_EQ(Document(d, false, true), head + allCompact + "</replies>");
  for (bool compact : {true, false}) {
    const std::string text = Document(d, false, compact);
    CvlScipReplies* back = CvlScipRepliesParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(back, nullptr) << text;
    EXPECT_TRUE(CvlScipRepliesEqual(back, d)) << text;
    const CvlVector_CvlScipReply* read = CvlScipRepliesContentGetReply(CvlScipRepliesGetContent(back));
    ASSERT_NE(read, nullptr);
    // Fatal, because the fixed indices below would otherwise reach past the end of a list that
    // came back short.
    ASSERT_EQ(CvlVector_CvlScipReplySize(read), all.size());
    // The result is returned through a pointer, hence the dereference. A negative value has to
    // keep its sign.
    EXPECT_EQ(*CvlScipReplyGetResult(CvlVector_CvlScipReplyAt(read, 2)), -12);
    EXPECT_EQ(CvlScipReplyBodyGetType(CvlScipReplyGetBody(CvlVector_CvlScipReplyAt(read, 0))), 0u);
    EXPECT_EQ(CvlScipReplyBodyGetType(CvlScipReplyGetBody(CvlVector_CvlScipReplyAt(read, 3))),
              CVLSCIPREPLYBODY_unparsed);
    EXPECT_STREQ(CvlScipReplyBodyGetUnparsedCStr(CvlScipReplyGetBody(CvlVector_CvlScipReplyAt(read, 3))),
                 "<odd k=\"v\"></odd>");
    CvlScipRepliesDelete(back);
  }
  CvlScipRepliesDelete(d);
  // Can come only now, as d was built from these replies and is compared with each document read
  // back.
  for (CvlScipReply& r : all) CvlScipReplyDestruct(&r);
}

TEST(CvlScipTest, AVersionMismatchTakesThePlaceOfEveryReply) {
  CvlProtocolVersionMismatch m;
  ASSERT_TRUE(CvlProtocolVersionMismatchConstructCStr(&m, "scip", 1, nullptr));
  CvlScipRepliesContent content;
  // The content holds either a list of replies or a mismatch, and the constructor used decides
  // which. The checks on the text and on the null reply list below follow from that.
  ASSERT_TRUE(CvlScipRepliesContentConstructVersionMismatch(&content, &m, nullptr));
  CvlProtocolVersionMismatchDestruct(&m);
  CvlScipReplies d;
  ASSERT_TRUE(CvlScipRepliesConstructCStr(&d, "scip:bob@b.invalid", &content, 1, nullptr));
  CvlScipRepliesContentDestruct(&content);
  const std::string text = Document(&d, false, true);
  // Only the element name is shortened to verMis. Its attributes id and currentVersion read the
  // same in both forms.
  EXPECT_EQ(text, "<replies version=\"1\"><from>scip:bob@b.invalid</from><verMis id=\"scip\" currentVersion=\"1\">"
                  "</verMis></replies>");
  EXPECT_EQ(Document(&d, false, false), "<replies version=\"1\"><from>scip:bob@b.invalid</from><versionMismatch "
                                        "id=\"scip\" currentVersion=\"1\"></versionMismatch></replies>");
  CvlScipReplies* back = CvlScipRepliesParseCStr(text.c_str(), CvlAllocatorDefault());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(CvlScipRepliesEqual(back, &d));
  EXPECT_EQ(CvlScipRepliesContentGetType(CvlScipRepliesGetContent(back)), CVLSCIPREPLIESCONTENT_versionMismatch);
  // Asking for the list when the content is of the other kind gives null, so a caller must test
  // for it before walking the replies.
  EXPECT_EQ(CvlScipRepliesContentGetReply(CvlScipRepliesGetContent(back)), nullptr);
  CvlScipRepliesDelete(back);
  // d lives on the stack and is only destructed, while back came from the parser's allocator and
  // needs the delete, which frees its memory too.
  CvlScipRepliesDestruct(&d);
}

TEST(CvlScipTest, ReplyCodesAndKindsHaveTheirNames) {
  // The last five are numbers without a text of their own: zero, the gap at 406, one past the
  // highest code, a negated code, and 201, which shows that being near 200 does not count as OK.
  const std::pair<int32_t, const char*> codes[] = {
      {200, "OK"}, {400, "Misc. Client Error"}, {401, "Version not supported"}, {402, "Protocol violation"},
      {403, "Permission denied"}, {404, "Unknown dialog"}, {405, "Dialog terminating"}, {407, "Invalid state"},
      {408, "Interval too brief"}, {420, "Capabilities not supported"}, {421, "Update already in progress"},
      {470, "Unknown package"}, {471, "Package syntax error"}, {472, "Unknown resource"},
      {500, "Misc. server error"}, {501, "Not implemented"}, {502, "Shutting down"}, {503, "Out of resources"},
      {504, "No cryptographic support"}, {520, "Busy"}, {521, "Glare"}, {0, "Unknown error"},
      {406, "Unknown error"}, {522, "Unknown error"}, {-200, "Unknown error"}, {201, "Unknown error"}};
  for (const auto& c : codes) EXPECT_STREQ(CvlScipReplyCodeToString(c.first), c.second) << c.first;

  // The index is the numeric kind, so this order pins the enum's values: sessionInitiate is 1 and
  // unparsed is 13. The entries at both ends, 0 and 14, test the values just outside the range.
  const char* const commandKinds[] = {
      "Unknown enum", "CVLSCIPCOMMANDBODY_sessionInitiate", "CVLSCIPCOMMANDBODY_sessionAnswer",
      "CVLSCIPCOMMANDBODY_sessionAccept", "CVLSCIPCOMMANDBODY_sessionReject", "CVLSCIPCOMMANDBODY_sessionTerminate",
      "CVLSCIPCOMMANDBODY_sessionUpdate", "CVLSCIPCOMMANDBODY_info", "CVLSCIPCOMMANDBODY_subscribe",
      "CVLSCIPCOMMANDBODY_unsubscribe", "CVLSCIPCOMMANDBODY_notify", "CVLSCIPCOMMANDBODY_publish",
      "CVLSCIPCOMMANDBODY_genericCommand", "CVLSCIPCOMMANDBODY_unparsed", "Unknown enum"};
  for (uint32_t k = 0; k < 15; ++k) EXPECT_STREQ(CvlScipCommandBodyTypeToString(k), commandKinds[k]) << k;
  const char* const replyKinds[] = {"Unknown enum", "CVLSCIPREPLYBODY_sessionUpdateAck",
                                    "CVLSCIPREPLYBODY_subscribeAck", "CVLSCIPREPLYBODY_publishAck",
                                    "CVLSCIPREPLYBODY_unparsed", "Unknown enum"};
  for (uint32_t k = 0; k < 6; ++k) EXPECT_STREQ(CvlScipReplyBodyTypeToString(k), replyKinds[k]) << k;
  const char* const contentKinds[] = {"Unknown enum", "CVLSCIPREPLIESCONTENT_reply",
                                      "CVLSCIPREPLIESCONTENT_versionMismatch", "Unknown enum"};
  for (uint32_t k = 0; k < 4; ++k) EXPECT_STREQ(CvlScipRepliesContentTypeToString(k), contentKinds[k]) << k;
}

TEST(CvlScipTest, OnlyVersionOneInAnyNotationIsCurrent) {
  // The attribute is read as a number, so 01 and the hexadecimal 0x1 both equal 1. Comparing the
  // text with "1" would refuse them.
  const std::pair<const char*, bool> versions[] = {{"1", true}, {"01", true}, {"0x1", true}, {"2", false},
                                                   {"0", false}, {"-1", false}};
  for (const auto& v : versions) {
    const std::string commands = std::string("<commands version=\"") + v.first +
                                 "\"><from>f</from><command><dialogId><local>1</local></dialogId></command>"
                                 "</commands>";
    CvlScipCommands* c = CvlScipCommandsParseCStr(commands.c_str(), CvlAllocatorDefault());
    // A document of another version still parses. Refusing it is left to whoever calls the version
    // check, which is how a mismatch can be told apart from a damaged document.
    ASSERT_NE(c, nullptr) << v.first;
    EXPECT_EQ(CvlScipCommandsIsCurrentVersion(c), v.second) << v.first;
    CvlScipCommandsDelete(c);
    const std::string replies = std::string("<replies version=\"") + v.first +
                                "\"><from>f</from><reply result=\"200\"><dialogId><local>1</local></dialogId>"
                                "</reply></replies>";
    CvlScipReplies* r = CvlScipRepliesParseCStr(replies.c_str(), CvlAllocatorDefault());
    ASSERT_NE(r, nullptr) << v.first;
    EXPECT_EQ(CvlScipRepliesIsCurrentVersion(r), v.second) << v.first;
    CvlScipRepliesDelete(r);
  }
  // Null counts as not current, so the result of a failed parse can be passed in directly.
  EXPECT_FALSE(CvlScipCommandsIsCurrentVersion(nullptr));
  EXPECT_FALSE(CvlScipRepliesIsCurrentVersion(nullptr));
  EXPECT_EQ(CvlScipCommandsGetCurrentVersion(), 1);
  EXPECT_EQ(CvlScipRepliesGetCurrentVersion(), 1);
}

TEST(CvlScipTest, UnknownBodiesAreKeptAndMissingPartsReadAsTheirDefaults) {
  // An unknown body in a command and in a reply is kept whole.
  CvlScipCommands* c = CvlScipCommandsParseCStr(
      "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId><later a=\"x\">"
      "<deep/>t</later></command></commands>",
      CvlAllocatorDefault());
  ASSERT_NE(c, nullptr);
  const CvlScipCommand* command = CvlVector_CvlScipCommandAt(&c->command, 0);
  EXPECT_EQ(CvlScipCommandBodyGetType(CvlScipCommandGetBody(command)), CVLSCIPCOMMANDBODY_unparsed);
  // The kept text is rebuilt from what was parsed rather than copied byte for byte: <deep/> comes
  // back as <deep></deep>. The attribute and the text after the child are preserved.
  EXPECT_STREQ(CvlScipCommandGetUnparsedCStr(command), "<later a=\"x\"><deep></deep>t</later>");
  CvlScipCommandsDelete(c);
  CvlScipReplies* r = CvlScipRepliesParseCStr(
      "<replies version=\"1\"><from>f</from><reply result=\"200\"><dialogId><local>1</local></dialogId>"
      "<later/></reply></replies>",
      CvlAllocatorDefault());
  ASSERT_NE(r, nullptr);
  const CvlScipReply* reply = CvlVector_CvlScipReplyAt(CvlScipRepliesContentGetReply(&r->content), 0);
  EXPECT_EQ(CvlScipReplyBodyGetType(CvlScipReplyGetBody(reply)), CVLSCIPREPLYBODY_unparsed);
  CvlScipRepliesDelete(r);
  // A command without a body holds none.
  c = CvlScipCommandsParseCStr(
      "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId></command>"
      "<command><dialogId><local>2</local></dialogId><sRej/></command></commands>",
      CvlAllocatorDefault());
  ASSERT_NE(c, nullptr);
  // Fatal, so the two lookups below stay within the list.
  ASSERT_EQ(CvlVector_CvlScipCommandSize(&c->command), 2u);
  // The first command must stay empty although the next one has a body, so nothing may carry over
  // between commands in either direction. The second also shows that the self-closing <sRej/> is
  // accepted.
  EXPECT_EQ(CvlScipCommandBodyGetType(CvlScipCommandGetBody(CvlVector_CvlScipCommandAt(&c->command, 0))), 0u);
  EXPECT_EQ(CvlScipCommandBodyGetType(CvlScipCommandGetBody(CvlVector_CvlScipCommandAt(&c->command, 1))),
            CVLSCIPCOMMANDBODY_sessionReject);
  CvlScipCommandsDelete(c);
}

TEST(CvlScipTest, BadDocumentsFailWithTheReasonLogged) {
  const struct {
    const char* text;
    // The reason expected in the log after the "CvlXsdParser: " prefix. Null marks a row where
    // either outcome is accepted and only an orderly return is tested.
    const char* logged;
  } cases[] = {
      {"<commands><from>f</from><command><dialogId><local>1</local></dialogId></command></commands>",
       "Missing attributes for element <commands>:\n  \"version\""},
      {"<commands version=\"1\"><command><dialogId><local>1</local></dialogId></command></commands>",
       "Occurrences of from < 1"},
      {"<commands version=\"1\"><from>f</from><command><sRej/></command></commands>", "Occurrences of dialogId < 1"},
      {"<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId><sRej/><sAcc/>"
       "</command></commands>",
       "Could not find element sAcc in schema"},
      {"<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId><sInit></sInit>"
       "</command></commands>",
       nullptr},
      {"<replies version=\"1\"><from>f</from><verMis id=\"a\" currentVersion=\"1\"/><reply result=\"1\">"
       "<dialogId><local>1</local></dialogId></reply></replies>",
       "Could not find element reply in schema"},
      {"<replies version=\"1\"><from>f</from><reply><dialogId><local>1</local></dialogId></reply></replies>",
       "Missing attributes for element <reply>:\n  \"result\""},
      {"<replies version=\"1\"><from>f</from><other/></replies>", "Could not find element other in schema"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so that a message logged for an earlier text cannot satisfy a
    // later check.
    testsupport::LogCapture log;
    // The character after < tells the two documents apart, c for commands and r for replies. This
    // needs each text to start directly with its root tag. The void pointer lets one variable hold
    // either result.
    void* parsed = c.text[1] == 'c' ? static_cast<void*>(CvlScipCommandsParseCStr(c.text, CvlAllocatorDefault()))
                                    : static_cast<void*>(CvlScipRepliesParseCStr(c.text, CvlAllocatorDefault()));
    if (c.logged) {
      EXPECT_EQ(parsed, nullptr) << c.text;
      EXPECT_TRUE(log.handler().Contains(std::string("CvlXsdParser: ") + c.logged)) << log.handler().Dump();
    } else if (parsed) {
      // The cast fits because the one row without an expected message is a commands document. A
      // replies row with a null reason would need CvlScipRepliesDelete here.
      CvlScipCommandsDelete(static_cast<CvlScipCommands*>(parsed));
    }
  }
  // A null text and a null allocator are each refused with a null result instead of being read or
  // replaced by a default.
  EXPECT_EQ(CvlScipCommandsParseCStr(nullptr, CvlAllocatorDefault()), nullptr);
  EXPECT_EQ(CvlScipRepliesParseCStr("<replies/>", nullptr), nullptr);
}

TEST(CvlScipTest, EveryCutOfADocumentIsRefusedWithoutHarm) {
  CvlScipCommands* d = NewInitiate();
  const std::string text = Document(d, false, true);
  CvlScipCommandsDelete(d);
  // Keeps the messages of the many refused parses out of the test's output.
  testsupport::LogCapture quiet;
  // Runs from the empty text up to one byte short of the whole, which alone would parse. The
  // length is passed separately, so the parser must stop at n even though the rest of the text
  // follows in memory.
  for (size_t n = 0; n < text.size(); ++n)
    EXPECT_EQ(CvlScipCommandsParse(text.data(), n, CvlAllocatorDefault()), nullptr) << n;
}

// Supplies alloc_, whose allocations can be made to fail, and ForEveryFailure, which runs a piece
// of code under those failures. The code passed in returns true only when it built the complete
// result.
class CvlScipMemoryTest : public KitAllocatorTest {};

TEST_F(CvlScipMemoryTest, AListConstructorThatCannotStoreAnItemConstructsNothing) {
  const char* const resources[] = {"r:1", "r:2", "r:3", "r:4", "r:5"};
  ForEveryFailure([&] {
    CvlScipSubscribe s;
    // Returns without destructing s: a constructor that fails must itself have released the
    // strings it had already stored.
    if (!CvlScipSubscribeConstructCStr(&s, resources, 5, "pkg", 60, alloc_)) return false;
    // Catches a constructor that reports success after dropping an item it could not store. Such a
    // list would hold fewer than 5 entries.
    const bool whole = CvlVector_CvlStringSize(&s.resource) == 5;
    CvlScipSubscribeDestruct(&s);
    return whole;
  });
  ForEveryFailure([&] {
    CvlProtocolDialogId id;
    CvlProtocolDialogIdConstruct(&id, 3, alloc_);
    CvlScipGenericCommand g;
    if (!CvlScipGenericCommandConstructCStr(&g, "payload", "CMCP", alloc_)) return false;
    CvlScipCommandBody body;
    // The result is kept in a variable so that g is destructed before the early return. Otherwise
    // each failed run would leave g's storage behind.
    const bool bodyMade = CvlScipCommandBodyConstructGenericCommand(&body, &g, alloc_) != nullptr;
    CvlScipGenericCommandDestruct(&g);
    if (!bodyMade) return false;
    CvlScipCommand c;
    const bool made = CvlScipCommandConstruct(&c, &id, &body, alloc_) != nullptr;
    CvlScipCommandBodyDestruct(&body);
    if (!made) return false;
    // Plain copies that share c's storage. The document has to make deep copies of its own, and
    // only c is destructed afterwards, once for all three.
    const CvlScipCommand three[] = {c, c, c};
    CvlScipCommands d;
    const bool ok = CvlScipCommandsConstructCStr(&d, "scip:alice@a.invalid", three, 3, 1, alloc_) != nullptr;
    const bool whole = ok && CvlVector_CvlScipCommandSize(&d.command) == 3;
    // Destructed only if it was constructed, while c below is released in either case.
    if (ok) CvlScipCommandsDestruct(&d);
    CvlScipCommandDestruct(&c);
    return ok && whole;
  });
  // With a count of 0 the constructors refuse, since each of these needs at least one item.
  // Nothing is constructed, so s, u and d are not destructed.
  CvlScipSubscribe s;
  EXPECT_EQ(CvlScipSubscribeConstructCStr(&s, resources, 0, "pkg", 60, alloc_), nullptr);
  CvlScipUnsubscribe u;
  EXPECT_EQ(CvlScipUnsubscribeConstructCStr(&u, resources, 0, "pkg", alloc_), nullptr);
  // Left unconstructed on purpose: with a count of 0 the constructor has no reason to read it.
  CvlScipCommand none;
  CvlScipCommands d;
  EXPECT_EQ(CvlScipCommandsConstructCStr(&d, "f", &none, 0, 1, alloc_), nullptr);
}

TEST_F(CvlScipMemoryTest, AParseThatCannotStoreAnItemFailsAndFreesEverything) {
  // The three replies have a typed body, no body and a kept one, so that failures can strike in
  // each of these paths as well as while the list grows.
  const std::string text =
      "<replies version=\"1\"><from>f</from><reply result=\"200\"><dialogId><local>1</local></dialogId>"
      "<pubAck><etag>e</etag></pubAck></reply><reply result=\"404\"><dialogId><local>2</local></dialogId>"
      "</reply><reply result=\"1\"><dialogId><local>3</local></dialogId><kept/></reply></replies>";
  testsupport::LogCapture log;
  ForEveryFailure([&] {
    CvlScipReplies* r = CvlScipRepliesParseCStr(text.c_str(), alloc_);
    if (!r) return false;
    // A parse that lost a reply must return null rather than a shorter list, so a non-null result
    // has to hold all three.
    const bool whole = CvlVector_CvlScipReplySize(CvlScipRepliesContentGetReply(&r->content)) == 3;
    CvlScipRepliesDelete(r);
    return whole;
  });
  // At least one failed run must have named memory as the reason. A parser that blamed the
  // document instead would mislead whoever reads the log.
  EXPECT_GT(log.handler().Count("CvlXsdParser: Error in mem alloc."), 0);
}

TEST(CvlScipTest, InitialiseCountsItsCallsFromAnyThreadAndUninitialiseWithoutOneDoesNothing) {
  // The count is shared by the whole process, so this holds only if whatever ran earlier has
  // balanced its calls.
  ASSERT_EQ(CvlScipInitializeCount(), 0);
  // An unmatched call must leave the count at 0. If it went to -1, the next initialise would bring
  // it to 0 and look as if nothing had been initialised.
  CvlScipUninitialize();
  EXPECT_EQ(CvlScipInitializeCount(), 0);
  // Holds one call open while the threads run, so their pairs move the count above 1 and it does
  // not drop to 0 in the middle.
  ASSERT_TRUE(CvlScipInitialize());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        // Reports a failure without leaving the loop, so the matching uninitialise still runs.
        if (!CvlScipInitialize()) ADD_FAILURE();
        CvlScipUninitialize();
      }
    });
  for (std::thread& t : threads) t.join();
  // 4 threads of 2000 balanced pairs leave just the call made before them. An update lost between
  // threads would show up as a different number.
  EXPECT_EQ(CvlScipInitializeCount(), 1);
  ASSERT_TRUE(CvlScipInitialize());
  EXPECT_EQ(CvlScipInitializeCount(), 2);
  CvlScipUninitialize();
  CvlScipUninitialize();
  EXPECT_EQ(CvlScipInitializeCount(), 0);
}

}  // namespace

// Declared between the two unnamed namespaces because inside one it would have internal linkage
// and not match the definition of the fuzz target.
extern "C" int ScipFuzzOneInput(const uint8_t* data, size_t size);

namespace {

TEST(CvlScipTest, TheFuzzCorpusAndItsMutationsPassTheFuzzTarget) {
  testsupport::LogCapture quiet;
  const std::vector<std::string> corpus = fuzzcorpus::Corpus(NORV_SCIP_CORPUS_DIR);
  // Without seeds the loops below would run over nothing and the test would pass without testing
  // anything.
  ASSERT_FALSE(corpus.empty());
  // Every seed reads as one of the two documents: the target would
  // otherwise only see refusals.
  for (const std::string& seed : corpus) {
    CvlScipCommands* c = CvlScipCommandsParse(seed.data(), seed.size(), CvlAllocatorDefault());
    CvlScipReplies* r = CvlScipRepliesParse(seed.data(), seed.size(), CvlAllocatorDefault());
    EXPECT_TRUE(c || r) << seed;
    // A seed is normally refused by one of the two parsers, so this relies on both delete
    // functions accepting null.
    CvlScipCommandsDelete(c);
    CvlScipRepliesDelete(r);
  }
  // Pieces offered to the mutator besides the seeds: unbalanced tags, escaped content and an
  // unknown attribute, so the inputs also get past the first tag into nested parts.
  const std::vector<std::string> extra = {"<sub>", "</sub>", "<rsrc>r</rsrc>", "<pkg>p</pkg>", "<dur>1</dur>",
                                          "<cnt>&lt;x/&gt;</cnt>", "<reply result=\"200\">", "</reply>",
                                          "<verMis id=\"1\"/>", " unknown=\"1\""};
  // The seeds go through unchanged before the mutations. The target's return value is not looked
  // at: what counts is that each call comes back.
  for (const std::string& input : corpus)
    ScipFuzzOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  for (const std::string& input : fuzzcorpus::Mutations(corpus, 6000, extra))
    ScipFuzzOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace
