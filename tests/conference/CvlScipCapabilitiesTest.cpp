// The SCEL capabilities and the presence document inside SCIP bodies: a
// full description travels through every body that carries it and comes
// back unchanged, and every long-form document conforms to the schemas
// written from the vocabulary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/CvlScip.h"
#include "conference/ScipDocuments.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using scipdoc::Document;

// A capabilities element in compact form: two connections (ICE candidates,
// keys with and without the mki group, payloads, feedback, header
// extensions), a source, two receive sources with show parameters and the
// extensions; with kept, the unknown children and attributes too.
std::string Capabilities(bool kept) {
  // The unknown attribute goes on caps, on the first con and on ext, so an element at each of
  // three depths has to keep what it does not understand. With kept false, k is empty and the text
  // holds known vocabulary alone.
  const std::string k = kept ? " unparsedAttr=\"k\"" : "";
  // The round trip compares the compact output with this text character for character. Element
  // order, attribute order and escapes such as u&amp;1 must therefore be the ones the writer
  // produces, and swapping two children here makes the comparison fail although the content is the
  // same.
  return "<caps" + k + "><sup>ice srtp</sup>" +
         "<con id=\"1\" type=\"ice\" profile=\"AVPF\"" + k + ">" +
         "<comp type=\"rtp\"><addr foundation=\"1\" transport=\"udp\" priority=\"2130706431\" type=\"host\" "
         "connectionMode=\"Passive\" defaultAddr=\"true\"><val>192.0.2.1:5000</val></addr>"
         "<addr foundation=\"2\" transport=\"tcp\" type=\"srflx\" related=\"192.0.2.1:5000\" "
         "connectionMode=\"Simultaneous Open\"><val>198.51.100.7:6000</val></addr>"
         "<enc><meth>AES_CM_128</meth><mode>ctr</mode><kl>128</kl></enc>"
         "<auth><meth>HMAC_SHA1</meth><kl>160</kl><tl>80</tl>"
         "</auth></comp>"
         "<comp type=\"rtcp\"><addr><val>192.0.2.1:5001</val></addr>" +
         (kept ? "<extra n=\"1\">kept</extra>" : "") + "</comp>" +
         "<un>u&amp;1</un><pw>p&lt;w</pw><lite>false</lite>"
         "<rcv id=\"96\" name=\"opus\"><cr>48000</cr><prop><nm>stereo</nm>"
         "<val>1</val></prop><fbmsg><nm>nack</nm><atts><nm>pli</nm><val>"
         "</val></atts></fbmsg><bnds>1</bnds><bnds>2</bnds><chns>2</chns>"
         "</rcv><rcv id=\"97\" name=\"rtx\"><cr>-1</cr><apt>96</apt></rcv>"
         "<srtp><keys><salt>s1</salt><k>k1</k><lt>1048576</lt><mki>7</mki><len>4</len>"
         "<kdr>24</kdr><rws>64</rws></keys>"
         "<keys><salt>s2</salt><k>k2</k></keys></srtp>"
         "<fbmsg><nm>ccm</nm></fbmsg>"
         "<eh direction=\"recvonly\"><uri>urn:x:toffset</uri><id>2</id></eh>"
         "<eh><uri>urn:x:level</uri><id>1</id></eh></con>"
         "<con id=\"2\" type=\"udp\" profile=\"AVP\"></con>"
         "<src id=\"10\" secondaryId=\"11\" name=\"cam\" type=\"video\" label=\"scip:l\"><en>true</en>"
         "<prop><nm>w</nm><val>640</val></prop></src>"
         "<rxsrc enabled=\"false\"><sid>10</sid><p><ws><w>640</w><h>360</h></ws><fps>30</fps>"
         "</p></rxsrc><rxsrc><sid>11</sid></rxsrc>"
         "<ext" + k + "><body id=\"b1\"><command>go</command></body><command id=\"c1\"></command>"
         "<algorithm id=\"a1\"></algorithm>" + (kept ? "<future x=\"1\">y</future>" : "") + "</ext>" +
         "<bw>2048</bw>" + (kept ? "<later></later>" : "") + "</caps>";
}

// The first tuple fills the optional parts and the second has an empty status, so a reader has to
// tell an absent basic from a given one. The note carries an escaped ampersand, which comes out as
// "here & now" after parsing.
const char kPresence[] =
    "<presence entity=\"pres:a@a.invalid\"><tuple id=\"t1\"><status><basic>open</basic></status>"
    "<contact priority=\"8\">scip:a@a.invalid</contact><note lang=\"en\">here &amp; now</note>"
    "<timestamp>2026-12-15T17:00:00Z</timestamp></tuple><tuple id=\"t2\"><status></status></tuple>"
    "<note>away</note></presence>";

// A commands document holding body, and its compact text.
std::string Commands(const std::string& body) {
  // One command addressed to the dialog pair 4 and 9. The body is pasted in as it stands, so
  // callers pass well-formed XML with its text already escaped.
  return "<commands version=\"1\"><from>scip:alice@a.invalid</from><command><dialogId><local>4</local>"
         "<remote>9</remote></dialogId>" + body + "</command></commands>";
}

// The reply counterpart of Commands, with the result fixed at 200 and the same dialog pair. An
// empty body is allowed and gives a bare reply.
std::string Replies(const std::string& body) {
  return "<replies version=\"1\"><from>scip:bob@b.invalid</from><reply result=\"200\"><dialogId><local>4</local>"
         "<remote>9</remote></dialogId>" + body + "</reply></replies>";
}

// Every compact document that carries the capabilities or the presence.
std::vector<std::string> CommandTexts(bool kept) {
  const std::string caps = Capabilities(kept);
  // The order matters to the other tests: index 0 is the initiate, whose capabilities are examined
  // field by field, and index 3 is the publish with the presence. The publish text is the same for
  // both values of kept.
  return {Commands("<sInit><dt>A</dt><conf>conf:1</conf><conf>conf:2</conf>" + caps + "<ff>true</ff></sInit>"),
          Commands("<sAns><dt>B</dt>" + caps + "<epId>e</epId></sAns>"), Commands("<sUpd>" + caps + "</sUpd>"),
          Commands(std::string("<pub><ifMatch>t</ifMatch>") + kPresence + "</pub>")};
}

TEST(CvlScipCapabilitiesTest, CapabilitiesAndPresenceComeBackUnchangedFromEveryBodyThatCarriesThem) {
  // The false round shows that known content survives. The true round adds unknown attributes and
  // children, which have to come back at the same place in the text.
  for (bool kept : {false, true}) {
    std::vector<std::string> texts = CommandTexts(kept);
    for (const std::string& text : texts) {
      CvlScipCommands* d = CvlScipCommandsParseCStr(text.c_str(), CvlAllocatorDefault());
      ASSERT_NE(d, nullptr) << text;
      EXPECT_EQ(Document(d, false, true), text);
      // The long form and the copy of the whole document read back equal.
      const std::string longForm = Document(d, true, false);
      CvlScipCommands* back = CvlScipCommandsParseCStr(longForm.c_str(), CvlAllocatorDefault());
      ASSERT_NE(back, nullptr) << longForm;
      EXPECT_TRUE(CvlScipCommandsEqual(back, d)) << longForm;
      CvlScipCommands copy;
      // The copy is made from the document read back from the long form, not from d. Its compact
      // text thus closes the whole chain: text, d, long form, back, copy, text.
      ASSERT_TRUE(CvlScipCommandsConstructCopy(&copy, back));
      EXPECT_EQ(Document(&copy, false, true), text);
      // The copy lives on the stack and is only destructed, while the parsed documents were
      // allocated by the parser and are deleted.
      CvlScipCommandsDestruct(&copy);
      CvlScipCommandsDelete(back);
      CvlScipCommandsDelete(d);
    }
    const std::string ack = Replies("<sUpdAck>" + Capabilities(kept) + "</sUpdAck>");
    CvlScipReplies* r = CvlScipRepliesParseCStr(ack.c_str(), CvlAllocatorDefault());
    ASSERT_NE(r, nullptr) << ack;
    EXPECT_EQ(Document(r, false, true), ack);
    // Here the first flag is off, whereas the commands above write their long form with it on, so
    // both ways of writing the long form are read back.
    const std::string longForm = Document(r, false, false);
    CvlScipReplies* back = CvlScipRepliesParseCStr(longForm.c_str(), CvlAllocatorDefault());
    ASSERT_NE(back, nullptr) << longForm;
    EXPECT_TRUE(CvlScipRepliesEqual(back, r));
    CvlScipRepliesDelete(back);
    CvlScipRepliesDelete(r);
  }
}

TEST(CvlScipCapabilitiesTest, TheReadCapabilitiesHoldWhatTheTextSays) {
  // The variant with the unknown parts is needed, because the checks at the end look for the kept
  // children.
  const std::string text = CommandTexts(true)[0];
  CvlScipCommands* d = CvlScipCommandsParseCStr(text.c_str(), CvlAllocatorDefault());
  ASSERT_NE(d, nullptr);
  // Every pointer taken from here on leads into d and is valid until d is deleted, which is why
  // the deletion comes after the last capability check.
  const CvlScipSessionInitiate* init = CvlScipCommandGetSessionInitiate(CvlVector_CvlScipCommandAt(&d->command, 0));
  ASSERT_NE(init, nullptr);
  const CvlScelCapabilities* caps = CvlScipSessionInitiateGetCapabilities(init);
  ASSERT_NE(caps, nullptr);
  ASSERT_EQ(CvlVector_CvlScelConnectionSize(&caps->connections), 2u);
  const CvlScelConnection* con = CvlVector_CvlScelConnectionAt(&caps->connections, 0);
  // Profiles are held as numbers: AVPF of the first connection reads as 0 and AVP of the second as
  // 1.
  EXPECT_EQ(con->profile, 0u);
  EXPECT_EQ(CvlVector_CvlScelConnectionAt(&caps->connections, 1)->profile, 1u);
  const CvlScelComponent* rtp = CvlVector_CvlScelComponentAt(&con->component, 0);
  const CvlScelAddress* srflx = CvlVector_CvlScelAddressAt(&rtp->address, 1);
  ASSERT_NE(CvlScelAddressGetConnectionMode(srflx), nullptr);
  // The mode text "Simultaneous Open" reads as 2. This address has no priority attribute, so the
  // next getter returns null instead of a pointer to a default value.
  EXPECT_EQ(*CvlScelAddressGetConnectionMode(srflx), 2u);
  EXPECT_EQ(CvlScelAddressGetPriority(srflx), nullptr);
  EXPECT_STREQ(CvlScelConnectionGetUsernameCStr(con), "u&1");
  // The first key element has both mki and len and yields the group with "7" and 4. The second has
  // neither, so its group is absent as a whole.
  const CvlScelMasterKey* withMki = CvlVector_CvlScelMasterKeyAt(&CvlScelConnectionGetSrtp(con)->keys, 0);
  const CvlScelMasterKey* without = CvlVector_CvlScelMasterKeyAt(&CvlScelConnectionGetSrtp(con)->keys, 1);
  ASSERT_NE(CvlScelMasterKeyGetMki(withMki), nullptr);
  EXPECT_STREQ(CvlScelMasterKeyMkiGetMkiCStr(CvlScelMasterKeyGetMki(withMki)), "7");
  EXPECT_EQ(*CvlScelMasterKeyMkiGetLength(CvlScelMasterKeyGetMki(withMki)), 4u);
  EXPECT_EQ(CvlScelMasterKeyGetMki(without), nullptr);
  const CvlScelMedia* rtx = CvlVector_CvlScelMediaAt(&con->receiveMedia, 1);
  // The clock rate is signed: the text gives -1 for the rtx payload and the value must survive as
  // it is.
  EXPECT_EQ(*CvlScelMediaGetClockRate(rtx), -1);
  EXPECT_EQ(CvlVector_CvlUInt32Size(&CvlVector_CvlScelMediaAt(&con->receiveMedia, 0)->bindings), 2u);
  const CvlScelRtpExtensionHeader* level = CvlVector_CvlScelRtpExtensionHeaderAt(&con->extHeaders, 1);
  EXPECT_EQ(CvlScelRtpExtensionHeaderGetDirection(level), nullptr);  // absent means sendrecv
  const CvlScelReceiveSource* rx = CvlVector_CvlScelReceiveSourceAt(&caps->receiveSources, 0);
  ASSERT_NE(CvlScelReceiveSourceGetEnabled(rx), nullptr);
  EXPECT_FALSE(*CvlScelReceiveSourceGetEnabled(rx));
  ASSERT_NE(CvlScelReceiveSourceGetParams(rx), nullptr);
  EXPECT_EQ(*CvlProtocolShowParametersGetFramesPerSec(CvlScelReceiveSourceGetParams(rx)), 30u);
  const CvlScelExtension* ext = CvlScelCapabilitiesGetExtensions(caps);
  ASSERT_NE(ext, nullptr);
  // The categories keep document order, so the unknown future element, written last in ext, is
  // expected last and with its markup kept as text.
  const uint32_t kinds[] = {CVLSCELCATEGORY_body, CVLSCELCATEGORY_command,
                            CVLSCELCATEGORY_algorithm, CVLSCELCATEGORY_unparsed};
  ASSERT_EQ(CvlVector_CvlScelCategorySize(&ext->categories), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(CvlScelCategoryGetType(CvlVector_CvlScelCategoryAt(&ext->categories, i)), kinds[i]);
  EXPECT_STREQ(CvlScelCategoryGetUnparsedCStr(CvlVector_CvlScelCategoryAt(&ext->categories, 3)),
               "<future x=\"1\">y</future>");
  ASSERT_NE(CvlScelCapabilitiesGetUnparsed(caps), nullptr);
  // Only the later element counts here. The unknown attribute on caps is not in this list, and the
  // extra and future elements belong to the component and to the extension.
  EXPECT_EQ(CvlVector_CvlStringSize(CvlScelCapabilitiesGetUnparsed(caps)), 1u);
  CvlScipCommandsDelete(d);

  d = CvlScipCommandsParseCStr(CommandTexts(false)[3].c_str(), CvlAllocatorDefault());
  ASSERT_NE(d, nullptr);
  const CvlPresencePackagePresence* p =
      CvlScipPublishGetPresence(CvlScipCommandGetPublish(CvlVector_CvlScipCommandAt(&d->command, 0)));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(CvlPresencePackagePresenceGetEntityCStr(p), "pres:a@a.invalid");
  ASSERT_EQ(CvlVector_CvlPresencePackageTupleSize(&p->tuple), 2u);
  const CvlPresencePackageTuple* t1 = CvlVector_CvlPresencePackageTupleAt(&p->tuple, 0);
  // The basic text "open" reads as 1. The second tuple's empty status gives a null pointer further
  // down, so an absent value cannot be mistaken for some number.
  EXPECT_EQ(*CvlPresencePackageStatusGetBasic(&t1->status), 1u);
  EXPECT_EQ(*CvlPresencePackageContactGetPriority(CvlPresencePackageTupleGetContact(t1)), 8u);
  EXPECT_STREQ(CvlPresencePackageNoteGetValueCStr(CvlVector_CvlPresencePackageNoteAt(&t1->note, 0)), "here & now");
  EXPECT_EQ(CvlPresencePackageStatusGetBasic(&CvlVector_CvlPresencePackageTupleAt(&p->tuple, 1)->status), nullptr);
  CvlScipCommandsDelete(d);
}

TEST(CvlScipCapabilitiesTest, LongDocumentsWithTheNamespaceConformToTheSchemas) {
  std::vector<std::string> documents;
  // The variant without unknown parts is used, since the schemas are written from the vocabulary
  // and the invented names are not in it.
  for (const std::string& text : CommandTexts(false)) {
    CvlScipCommands* d = CvlScipCommandsParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(d, nullptr) << text;
    documents.push_back(Document(d, true, false));
    CvlScipCommandsDelete(d);
  }
  // The bodies not covered by CommandTexts. The info text includes the sequence ]]&gt; because XML
  // forbids it unescaped in character data, so the writer must escape it again on output for the
  // document to stay well-formed.
  const std::string more[] = {
      Commands("<sAcc></sAcc>"), Commands("<sRej></sRej>"), Commands("<sTerm><who>w:1</who><rsn>-1</rsn></sTerm>"),
      Commands("<info id=\"i\"><ct>&lt;x/> ]]&gt;</ct></info>"),
      Commands("<sub suppressIfMatch=\"t\"><rsrc>r:1</rsrc><rsrc>r:2</rsrc><pkg>p</pkg><dur>60</dur>"
               "<endpointId>e</endpointId></sub>"),
      Commands("<cUnsub><rsrc>r:1</rsrc><pkg>p</pkg></cUnsub>"),
      Commands("<noti><rsrc>r:1</rsrc><pkg>p</pkg><evt>&lt;e a=&quot;1&quot;/></evt><et>t</et></noti>"),
      Commands("<genCmd protocol=\"CMCP\"><cnt>&lt;packet/></cnt></genCmd>")};
  for (const std::string& text : more) {
    CvlScipCommands* d = CvlScipCommandsParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(d, nullptr) << text;
    // The atomic value and the focus flag are set after parsing, so the long form also carries
    // these optional parts and the schema check covers them.
    CvlScipCommandsSetAtomic(d, 3);
    CvlScipCommandSetIsFocus(CvlVector_CvlScipCommandAt(&d->command, 0), true);
    documents.push_back(Document(d, true, false));
    CvlScipCommandsDelete(d);
  }
  // The last entry is spelled out because a version mismatch stands directly under replies,
  // without the reply element that the helper would put around it.
  const std::string replies[] = {
      Replies("<sUpdAck>" + Capabilities(false) + "</sUpdAck>"),
      Replies("<errorInfo>e</errorInfo><duration>5</duration><subAck><dur>60</dur></subAck>"),
      Replies("<pubAck><etag>e</etag><expire>60</expire><minExpire>30</minExpire></pubAck>"), Replies(""),
      "<replies version=\"1\"><from>f:1</from><verMis id=\"scip\" currentVersion=\"1\"></verMis></replies>"};
  for (const std::string& text : replies) {
    CvlScipReplies* r = CvlScipRepliesParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(r, nullptr) << text;
    documents.push_back(Document(r, true, false));
    CvlScipRepliesDelete(r);
  }
  testsupport::TempDir dir;
  const std::string schema = std::string(NORV_CONFERENCE_XSD_DIR) + "/CvlScip.xsd";
  for (size_t i = 0; i < documents.size(); ++i) {
    const std::string file = dir.Write("doc" + std::to_string(i) + ".xml", documents[i]);
    // xmllint exits with 0 only for a document that validates. Every document goes into a file of
    // its own, and a failing one is printed in full.
    EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", "--schema", schema, file}), 0) << documents[i];
  }
}

}  // namespace
