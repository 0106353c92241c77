// The CMCP bodies, commands and replies documents and result texts: what they
// write in both name forms, what they read back, what they refuse.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpResult.h"
#include "kit/KitAllocatorFixture.h"
#include "support/LogCapture.h"

namespace {

std::string Text(const CvlString& s) { return std::string(CvlStringCStr(&s), CvlStringLength(&s)); }

// A command body built by a test, destroyed with the fixture.
struct Body {
  Body() { CvlCmcpCommandBodyConstructDefault(&b, nullptr); }
  ~Body() { CvlCmcpCommandBodyDestruct(&b); }
  std::string Write(bool compact) const {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    EXPECT_TRUE(CvlCmcpCommandBodySerialize(&b, nullptr, nullptr, nullptr, compact, &out));
    std::string s = Text(out);
    CvlStringDestruct(&out);
    return s;
  }
  CvlCmcpCommandBody b;
};

CvlCmcpConferenceShow* Show(Body& body, uint32_t sid, CvlCmcpStreamState state) {
  CvlCmcpConferenceShow show;
  EXPECT_TRUE(CvlCmcpConferenceShowConstruct(&show, sid, state, nullptr));
  CvlCmcpConferenceShow* held = CvlCmcpCommandBodySetConferenceShow(&body.b, &show);
  CvlCmcpConferenceShowDestruct(&show);
  return held;
}

void Join(Body& body, const char* meshId, int sources) {
  CvlCmcpConferenceJoin join;
  ASSERT_TRUE(CvlCmcpConferenceJoinConstructCStr(&join, "conf@focus", nullptr));
  if (meshId) { ASSERT_TRUE(CvlCmcpConferenceJoinSetMeshIdCStr(&join, meshId)); }
  CvlVector_CvlProtocolSource list;
  CvlVector_CvlProtocolSourceConstruct(&list, nullptr);
  for (int i = 0; i < sources; ++i) {
    CvlProtocolSource s;
    ASSERT_TRUE(CvlProtocolSourceConstructCStr(&s, 10 + i, i ? "audio" : "video", true, nullptr));
    ASSERT_TRUE(CvlVector_CvlProtocolSourcePushBack(&list, &s));
    CvlProtocolSourceDestruct(&s);
  }
  if (sources) { ASSERT_TRUE(CvlCmcpConferenceJoinSetSources(&join, &list)); }
  CvlVector_CvlProtocolSourceDestruct(&list);
  ASSERT_TRUE(CvlCmcpCommandBodySetConferenceJoin(&body.b, &join));
  CvlCmcpConferenceJoinDestruct(&join);
}

void Leave(Body& body, const int32_t* reason) {
  CvlCmcpConferenceLeave leave;
  ASSERT_TRUE(CvlCmcpConferenceLeaveConstructCStr(&leave, "sip:c@f", nullptr));
  if (reason) CvlCmcpConferenceLeaveSetReason(&leave, *reason);
  ASSERT_TRUE(CvlCmcpCommandBodySetConferenceLeave(&body.b, &leave));
  CvlCmcpConferenceLeaveDestruct(&leave);
}

// A dynamic video with generations of the given states and the policy, when
// one is given.
void Video(CvlCmcpDynamicVideo* video, std::vector<uint32_t> states, const CvlCmcpSelfViewPolicy* policy) {
  ASSERT_TRUE(CvlCmcpDynamicVideoConstruct(video, nullptr));
  if (policy) CvlCmcpDynamicVideoSetPolicy(video, *policy);
  for (size_t i = 0; i < states.size(); ++i) {
    CvlCmcpGeneration g;
    ASSERT_TRUE(CvlCmcpGenerationConstruct(&g, static_cast<uint32_t>(i + 1), states[i], nullptr));
    ASSERT_TRUE(CvlVector_CvlCmcpGenerationPushBack(&video->generation, &g));
    CvlCmcpGenerationDestruct(&g);
  }
}

void ShowSelected(Body& body, bool withVideo, const CvlCmcpSelfViewPolicy* policy,
                  std::vector<uint32_t> states, bool withAudio) {
  CvlCmcpConferenceShowSelected sel;
  ASSERT_TRUE(CvlCmcpConferenceShowSelectedConstruct(&sel, nullptr));
  if (withVideo) {
    CvlCmcpDynamicVideo video;
    Video(&video, states, policy);
    ASSERT_TRUE(CvlCmcpConferenceShowSelectedSetVideo(&sel, &video));
    CvlCmcpDynamicVideoDestruct(&video);
  }
  if (withAudio) {
    CvlCmcpDynamicAudio audio;
    ASSERT_TRUE(CvlCmcpDynamicAudioConstruct(&audio, 2, 0, nullptr));
    ASSERT_TRUE(CvlCmcpConferenceShowSelectedSetAudio(&sel, &audio));
    CvlCmcpDynamicAudioDestruct(&audio);
  }
  ASSERT_TRUE(CvlCmcpCommandBodySetConferenceShowSelected(&body.b, &sel));
  CvlCmcpConferenceShowSelectedDestruct(&sel);
}

void Subscribe(Body& body, std::vector<const char*> resources) {
  std::vector<CvlString> list(resources.size());
  for (size_t i = 0; i < resources.size(); ++i) CvlStringConstructCStr(&list[i], resources[i], nullptr);
  CvlCmcpSubscribe sub;
  ASSERT_TRUE(CvlCmcpSubscribeConstructCStr(&sub, list.data(), list.size(), "participants", 3600, nullptr));
  ASSERT_TRUE(CvlCmcpSubscribeSetSuppressIfMatchCStr(&sub, "e7"));
  ASSERT_TRUE(CvlCmcpCommandBodySetSubscribe(&body.b, &sub));
  CvlCmcpSubscribeDestruct(&sub);
  for (CvlString& s : list) CvlStringDestruct(&s);
}

void Notify(Body& body, const char* event) {
  CvlCmcpNotify n;
  ASSERT_TRUE(CvlCmcpNotifyConstructCStr(&n, "sip:c@f", "participants", event, "t1", nullptr));
  ASSERT_TRUE(CvlCmcpCommandBodySetNotify(&body.b, &n));
  CvlCmcpNotifyDestruct(&n);
}

struct BodyCase {
  const char* what;
  std::function<void(Body&)> build;
  const char* compact;
  const char* longForm;
};

const CvlCmcpSelfViewPolicy kHideSelf = 1;
const int32_t kMinusTwo = -2;

const std::vector<BodyCase>& BodyCases() {
  static const std::vector<BodyCase> cases = {
      {"show keeps state's one name", [](Body& b) { Show(b, 7, 2); },
       "<cShow><sid>7</sid><state>auto</state></cShow>",
       "<conferenceShow><sourceId>7</sourceId><state>auto</state></conferenceShow>"},
      {"show with a state outside the list", [](Body& b) { Show(b, 4294967295u, 3); },
       "<cShow><sid>4294967295</sid><state></state></cShow>",
       "<conferenceShow><sourceId>4294967295</sourceId><state></state></conferenceShow>"},
      {"join with mesh and two sources", [](Body& b) { Join(b, "m1", 2); },
       "<cJoin><c>conf@focus</c><mid>m1</mid><src><id>10</id><type>video</type><en>true</en></src>"
       "<src><id>11</id><type>audio</type><en>true</en></src></cJoin>",
       "<conferenceJoin><conference>conf@focus</conference><meshId>m1</meshId><sources><id>10</"
       "id><type>video</type>"
       "<enabled>true</enabled></sources><sources><id>11</id><type>audio</type><enabled>true</enabled></"
       "sources>"
       "</conferenceJoin>"},
      {"join without mesh", [](Body& b) { Join(b, nullptr, 0); }, "<cJoin><c>conf@focus</c></cJoin>",
       "<conferenceJoin><conference>conf@focus</conference></conferenceJoin>"},
      {"generations, one state out of range; policy Hide Self",
       [](Body& b) {
         ShowSelected(b, true, &kHideSelf, {0, 1, 7}, false);
       },
       "<cShowSel><vid policy=\"Hide Self\"><gen id=\"1\" state=\"on\"></gen><gen id=\"2\" "
       "state=\"off\"></gen>"
       "<gen id=\"3\" state=\"\"></gen></vid></cShowSel>",
       "<conferenceShowSelected><video policy=\"Hide Self\"><generation id=\"1\" state=\"on\"></generation>"
       "<generation id=\"2\" state=\"off\"></generation><generation id=\"3\" state=\"\"></generation></video>"
       "</conferenceShowSelected>"},
      {"dynamic video without policies", [](Body& b) { ShowSelected(b, true, nullptr, {}, false); },
       "<cShowSel><vid></vid></cShowSel>",
       "<conferenceShowSelected><video></video></conferenceShowSelected>"},
      {"only audio", [](Body& b) { ShowSelected(b, false, nullptr, {}, true); },
       "<cShowSel><aud><ct>2</ct><pl>loudestSpeaker</pl></aud></cShowSel>",
       "<conferenceShowSelected><audio><count>2</count><policy>loudestSpeaker</policy></audio>"
       "</conferenceShowSelected>"},
      {"leave with reason -2", [](Body& b) { Leave(b, &kMinusTwo); },
       "<cLeave><c>sip:c@f</c><rsn>-2</rsn></cLeave>",
       "<conferenceLeave><conference>sip:c@f</conference><reason>-2</reason></conferenceLeave>"},
      {"leave without reason", [](Body& b) { Leave(b, nullptr); }, "<cLeave><c>sip:c@f</c></cLeave>",
       "<conferenceLeave><conference>sip:c@f</conference></conferenceLeave>"},
      {"three resources in order",
       [](Body& b) {
         Subscribe(b, {"r:1", "r:2", "r:3"});
       },
       "<sub suppressIfMatch=\"e7\"><rsrc>r:1</rsrc><rsrc>r:2</rsrc><rsrc>r:3</rsrc><pkg>participants</pkg>"
       "<dur>3600</dur></sub>",
       "<subscribe "
       "suppressIfMatch=\"e7\"><resource>r:1</resource><resource>r:2</resource><resource>r:3</resource>"
       "<package>participants</package><duration>3600</duration></subscribe>"},
      // "]]>" may not stand in text: the writer breaks it.
      {"notify escapes its event", [](Body& b) { Notify(b, "<p a=\"1\">x & y ]]></p>"); },
       "<noti><rsrc>sip:c@f</rsrc><pkg>participants</pkg><evt>&lt;p a=&quot;1&quot;>x &amp; y "
       "]]&gt;&lt;/p></evt>"
       "<et>t1</et></noti>",
       "<notify><resource>sip:c@f</resource><package>participants</package>"
       "<event>&lt;p a=&quot;1&quot;>x &amp; y ]]&gt;&lt;/p></event><eTag>t1</eTag></notify>"},
      {"empty body", [](Body&) {}, "", ""},
  };
  return cases;
}

TEST(CvlCmcpTest, BodiesWriteTheirGoldenTextsInBothNameForms) {
  for (const BodyCase& c : BodyCases()) {
    Body body;
    c.build(body);
    EXPECT_EQ(body.Write(true), c.compact) << c.what;
    EXPECT_EQ(body.Write(false), c.longForm) << c.what;
  }
}

// One command holding a body, in a commands document from "sip:me".
struct Commands {
  explicit Commands(const CvlCmcpCommandBody* body, CvlAllocator* allocator = nullptr) {
    CvlProtocolDialogId id;
    CvlProtocolDialogIdConstruct(&id, 3, allocator);
    CvlProtocolDialogIdSetRemote(&id, 9);
    CvlCmcpCommand command;
    const bool made = CvlCmcpCommandConstruct(&command, &id, body, allocator) != nullptr;
    ok = made && CvlCmcpCommandsConstructCStr(&d, "sip:me", &command, 1, CvlCmcpCommandsGetSchemaVersion(),
                                              allocator);
    if (made) CvlCmcpCommandDestruct(&command);
    CvlProtocolDialogIdDestruct(&id);
  }
  ~Commands() {
    if (ok) CvlCmcpCommandsDestruct(&d);
  }
  std::string Write(bool withNamespace, bool compact) const {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    EXPECT_TRUE(CvlCmcpCommandsSerializeDocument(&d, withNamespace, compact, &out));
    std::string s = Text(out);
    CvlStringDestruct(&out);
    return s;
  }
  bool ok;
  CvlCmcpCommands d;
};

CvlCmcpCommands* ReadCommands(const std::string& text) {
  return CvlCmcpCommandsParse(text.data(), text.size(), CvlAllocatorDefault());
}
CvlCmcpReplies* ReadReplies(const std::string& text) {
  return CvlCmcpRepliesParse(text.data(), text.size(), CvlAllocatorDefault());
}

TEST(CvlCmcpTest, EveryBodyReadsBackEqualInEveryForm) {
  testsupport::LogCapture quiet;
  for (const BodyCase& c : BodyCases()) {
    Body body;
    c.build(body);
    Commands doc(&body.b);
    ASSERT_TRUE(doc.ok);
    for (bool withNamespace : {false, true})
      for (bool compact : {false, true}) {
        const std::string text = doc.Write(withNamespace, compact);
        CvlCmcpCommands* back = ReadCommands(text);
        ASSERT_NE(back, nullptr) << c.what << ": " << text;
        // An enumeration outside the list reads as the sentinel, not as the
        // value that was written.
        if (std::string(c.what).find("out of range") == std::string::npos &&
            std::string(c.what).find("outside") == std::string::npos) {
          EXPECT_TRUE(CvlCmcpCommandsEqual(back, &doc.d)) << c.what << ": " << text;
        }
        EXPECT_EQ(CvlCmcpCommandBodyGetType(&back->command.begin->body), CvlCmcpCommandBodyGetType(&body.b));
        CvlCmcpCommandsDelete(back);
      }
  }
}

TEST(CvlCmcpTest, NotifyEventWithMarkupArrivesAsTheSameText) {
  const char* event =
      "<participants version=\"3\" state='full'><p id=\"a&amp;b\"/>&lt;![CDATA[x]]> & \"q\"</participants>";
  Body body;
  Notify(body, event);
  Commands doc(&body.b);
  for (bool compact : {false, true}) {
    CvlCmcpCommands* back = ReadCommands(doc.Write(false, compact));
    ASSERT_NE(back, nullptr);
    const CvlCmcpNotify* n = CvlCmcpCommandBodyGetNotify(&back->command.begin->body);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(CvlCmcpNotifyGetEventCStr(n), event);
    CvlCmcpCommandsDelete(back);
  }
}

TEST(CvlCmcpTest, EnumerationTextsMatchExactlyAndAnUnmatchedTextReadsAsTheSentinel) {
  struct Case {
    std::function<bool(const CvlString*, uint32_t*)> from;
    const char* text;
    bool matches;
    uint32_t value;
  };
  auto show = [](const CvlString* s, uint32_t* v) { return CvlCmcpStreamStateFromString(v, s); };
  auto self = [](const CvlString* s, uint32_t* v) { return CvlCmcpSelfViewPolicyFromString(v, s); };
  auto dyn = [](const CvlString* s, uint32_t* v) { return CvlCmcpDynamicViewPolicyFromString(v, s); };
  auto aud = [](const CvlString* s, uint32_t* v) {
    return CvlCmcpDynamicAudioStreamSelectionPolicyFromString(v, s);
  };
  auto gen = [](const CvlString* s, uint32_t* v) { return CvlCmcpGenerationStateFromString(v, s); };
  const Case cases[] = {
      {show, "auto", true, 2},
      {show, "Auto", false, 99},
      {show, "off", true, 1},
      {show, "on ", false, 99},
      {self, "Hide Self", true, 1},
      {self, "Hide self", false, 99},
      {self, "Show Self If No Other", true, 2},
      {dyn, "Show Even If Statically Viewed", true, 1},
      {aud, "loudestSpeaker", true, 0},
      {aud, "loudestspeaker", false, 99},
      {gen, "off", true, 1},
      {gen, "auto", false, 99},
  };
  for (const Case& c : cases) {
    CvlString s;
    CvlStringConstructCStr(&s, c.text, nullptr);
    uint32_t value = 99;
    EXPECT_EQ(c.from(&s, &value), c.matches) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    CvlStringDestruct(&s);
  }
  EXPECT_STREQ(CvlCmcpStreamStateToString(3), "ERROR!");
  EXPECT_STREQ(CvlCmcpSelfViewPolicyToString(1), "Hide Self");

  // Read from a peer: an unmatched text is neither "on" (0) nor any value of
  // the list, so the focus can tell it apart and refuse it.
  const std::string text =
      "<commands version=\"5\"><from>p</from><command><dialogId><local>1</local></dialogId>"
      "<cShow><sid>1</sid><state>Auto</state></cShow></command>"
      "<command><dialogId><local>2</local></dialogId><cShowSel><vid policy=\"hide\" dynamicViewPolicy=\"x\">"
      "<gen id=\"1\" "
      "state=\"ON\"></gen></vid><aud><ct>1</ct><pl>loud</pl></aud></cShowSel></command></commands>";
  CvlCmcpCommands* d = ReadCommands(text);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(CvlVector_CvlCmcpCommandSize(&d->command), 2u);
  EXPECT_EQ(CvlCmcpCommandBodyGetConferenceShow(&d->command.begin[0].body)->state, 0xFFFFFFFFu);
  const CvlCmcpConferenceShowSelected* sel =
      CvlCmcpCommandBodyGetConferenceShowSelected(&d->command.begin[1].body);
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(*CvlCmcpDynamicVideoGetPolicy(&sel->video), 0xFFFFFFFFu);
  EXPECT_EQ(*CvlCmcpDynamicVideoGetDynamicViewPolicy(&sel->video), 0xFFFFFFFFu);
  EXPECT_EQ(sel->video.generation.begin->state, 0xFFFFFFFFu);
  EXPECT_EQ(sel->audio.policy, 0xFFFFFFFFu);
  CvlCmcpCommandsDelete(d);
}

TEST(CvlCmcpTest, CommandsDocumentHeaderAttributesAndNamespace) {
  Body body;
  Show(body, 7, 0);
  Commands doc(&body.b);
  ASSERT_TRUE(doc.ok);
  EXPECT_EQ(doc.Write(false, true),
            "<commands version=\"5\"><from>sip:me</from><command><dialogId><local>3</local><remote>9</remote>"
            "</dialogId><cShow><sid>7</sid><state>on</state></cShow></command></commands>");
  CvlCmcpCommandsSetAtomic(&doc.d, 2);
  CvlProtocolHeaderInfoSetIsFocus(CvlCmcpCommandGetHeader(doc.d.command.begin), false);
  EXPECT_EQ(
      doc.Write(false, false),
      "<commands atomic=\"2\" version=\"5\"><from>sip:me</from><command isFocus=\"false\"><dialogId>"
      "<local>3</local><remote>9</remote></dialogId><conferenceShow><sourceId>7</sourceId><state>on</state>"
      "</conferenceShow></command></commands>");
  const std::string withNamespace = doc.Write(true, true);
  EXPECT_EQ(
      withNamespace,
      "<CvlCmcp:commands xmlns:CvlCmcp=\"" CVLCMCP_NAMESPACE
      "\" atomic=\"2\" version=\"5\"><from>sip:me</from>"
      "<command isFocus=\"false\"><dialogId><local>3</local><remote>9</remote></dialogId><cShow><sid>7</sid>"
      "<state>on</state></cShow></command></CvlCmcp:commands>");
  EXPECT_STREQ(CVLCMCP_NAMESPACE + std::string(CVLCMCP_NAMESPACE).rfind('/'), "/CvlCmcp.xsd");
  CvlCmcpCommands* a = ReadCommands(withNamespace);
  CvlCmcpCommands* b = ReadCommands(doc.Write(false, false));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(CvlCmcpCommandsEqual(a, b));
  EXPECT_TRUE(CvlCmcpCommandsEqual(a, &doc.d));
  ASSERT_NE(CvlCmcpCommandsGetAtomic(a), nullptr);
  EXPECT_EQ(*CvlCmcpCommandsGetAtomic(a), 2u);
  CvlCmcpCommandsDelete(a);
  CvlCmcpCommandsDelete(b);
}

// A reply 200 with errorInfo, duration and a subscribe acknowledgement.
struct Replies {
  Replies() {
    CvlProtocolDialogId id;
    CvlProtocolDialogIdConstruct(&id, 9, nullptr);
    CvlProtocolDialogIdSetRemote(&id, 3);
    CvlCmcpReply reply;
    EXPECT_TRUE(CvlCmcpReplyConstruct(&reply, &id, 200, nullptr));
    CvlProtocolDialogIdDestruct(&id);
    EXPECT_TRUE(CvlCmcpReplySetErrorInfoCStr(&reply, "a<b & \"c\""));
    CvlCmcpReplySetDuration(&reply, 60);
    CvlCmcpSubscribeAck ack;
    EXPECT_TRUE(CvlCmcpSubscribeAckConstruct(&ack, 3600, nullptr));
    CvlCmcpReplyBody replyBody;
    EXPECT_TRUE(CvlCmcpReplyBodyConstructSubscribeAck(&replyBody, &ack, nullptr));
    EXPECT_TRUE(CvlCmcpReplySetBody(&reply, &replyBody));
    CvlCmcpReplyBodyDestruct(&replyBody);
    CvlCmcpSubscribeAckDestruct(&ack);
    CvlVector_CvlCmcpReply list;
    CvlVector_CvlCmcpReplyConstruct(&list, nullptr);
    EXPECT_TRUE(CvlVector_CvlCmcpReplyPushBack(&list, &reply));
    CvlCmcpReplyDestruct(&reply);
    CvlCmcpRepliesContent content;
    EXPECT_TRUE(CvlCmcpRepliesContentConstructReply(&content, &list, nullptr));
    CvlVector_CvlCmcpReplyDestruct(&list);
    EXPECT_TRUE(
        CvlCmcpRepliesConstructCStr(&d, "sip:focus", &content, CvlCmcpRepliesGetSchemaVersion(), nullptr));
    CvlCmcpRepliesContentDestruct(&content);
  }
  ~Replies() { CvlCmcpRepliesDestruct(&d); }
  std::string Write(bool withNamespace, bool compact) const {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    EXPECT_TRUE(CvlCmcpRepliesSerializeDocument(&d, withNamespace, compact, &out));
    std::string s = Text(out);
    CvlStringDestruct(&out);
    return s;
  }
  CvlCmcpReplies d;
};

TEST(CvlCmcpTest, ReplyChildrenInOrderWithTheirNames) {
  Replies doc;
  EXPECT_EQ(
      doc.Write(false, true),
      "<replies version=\"5\"><from>sip:focus</from><reply result=\"200\"><dialogId><local>9</local>"
      "<remote>3</remote></dialogId><errorInfo>a&lt;b &amp; &quot;c&quot;</errorInfo><duration>60</duration>"
      "<subAck><dur>3600</dur></subAck></reply></replies>");
  EXPECT_EQ(
      doc.Write(false, false),
      "<replies version=\"5\"><from>sip:focus</from><reply result=\"200\"><dialogId><local>9</local>"
      "<remote>3</remote></dialogId><errorInfo>a&lt;b &amp; &quot;c&quot;</errorInfo><duration>60</duration>"
      "<subscribeAck><duration>3600</duration></subscribeAck></reply></replies>");
  for (bool withNamespace : {false, true})
    for (bool compact : {false, true}) {
      CvlCmcpReplies* back = ReadReplies(doc.Write(withNamespace, compact));
      ASSERT_NE(back, nullptr);
      EXPECT_TRUE(CvlCmcpRepliesEqual(back, &doc.d));
      CvlCmcpRepliesDelete(back);
    }
  EXPECT_STREQ(CvlCmcpRepliesContentTypeToString(1), "CVLCMCPREPLIESCONTENT_reply");
  EXPECT_STREQ(CvlCmcpReplyBodyTypeToString(2), "CVLCMCPREPLYBODY_unparsed");
  EXPECT_STREQ(CvlCmcpCommandBodyTypeToString(12), "CVLCMCPCOMMANDBODY_unparsed");
  EXPECT_STREQ(CvlCmcpCommandBodyTypeToString(0), "Unknown enum");
  EXPECT_STREQ(CvlCmcpCommandBodyTypeToString(13), "Unknown enum");
}

// Texts a peer may send: refused ones give no document, accepted ones read
// as the test says and write back as the expected text.
TEST(CvlCmcpTest, DocumentsAPeerMaySend) {
  testsupport::LogCapture quiet;
  const std::string head = "<commands version=\"5\"><from>p</from>";
  const std::string dialog = "<dialogId><local>1</local></dialogId>";
  const char* refusedCommands[] = {
      "<commands><from>p</from></commands>",
      "<commands "
      "version=\"5\"><from>p</from><Command><dialogId><local>1</local></dialogId></Command></commands>",
      "<commands "
      "version=\"5\"><command><dialogId><local>1</local></dialogId></command><from>p</from></commands>",
      "<commands version=\"5\"><from>p</from><command><dialogId><local>1</local></dialogId><cAcc></cAcc>"
      "<cRej></cRej></command></commands>",
      "<commands version=\"5\"><from>p</from><command><cAcc></cAcc><dialogId><local>1</local></dialogId>"
      "</command></commands>",
      "<commands version=\"5\"><from>p</from><extra></extra></commands>",
      "<commands version=\"5\"><from>p</from><command><dialogId><local>1</local></dialogId><x></x><y></y>"
      "</command></commands>",
      "<replies version=\"5\"><from>p</from></replies>",  // the wrong root for commands
  };
  for (const char* text : refusedCommands) EXPECT_EQ(ReadCommands(text), nullptr) << text;
  const char* refusedReplies[] = {
      "<replies><from>p</from></replies>",
      "<replies version=\"5\"><from>p</from><reply><dialogId><local>1</local></dialogId></reply></replies>",
      "<replies version=\"5\"><from>p</from><reply "
      "result=\"200\"><dialogId><local>1</local></dialogId></reply>"
      "<verMis id=\"a\" currentVersion=\"4\"></verMis></replies>",
      "<replies version=\"5\"><from>p</from><verMis id=\"a\"></verMis></replies>",
      "<replies version=\"5\"><from>p</from><reply result=\"200\"><dialogId><local>1</local></dialogId>"
      "<subAck><dur>1</dur></subAck><errorInfo>late</errorInfo></reply></replies>",
  };
  for (const char* text : refusedReplies) EXPECT_EQ(ReadReplies(text), nullptr) << text;

  struct Accepted {
    std::string text;
    std::string written;  // compact, without the namespace
    size_t commands;
    uint32_t kind;  // of the last command's body
  };
  const Accepted accepted[] = {
      {head + "</commands>", head + "</commands>", 0, 0},
      {"<commands xmlns=\"urn:x\" version=\"0x5\"><from>p</from><command>" + dialog +
           "<conferenceAccept></conferenceAccept></command><command isFocus=\"TRUE\">" + dialog +
           "<cRej></cRej></command></commands>",
       head + "<command>" + dialog + "<cAcc></cAcc></command><command isFocus=\"true\">" + dialog +
           "<cRej></cRej></command></commands>",
       2, 3},
      {head + "<command>" + dialog + "<future a=\"1\"><b>t&amp;</b></future></command></commands>",
       head + "<command>" + dialog + "<future a=\"1\"><b>t&amp;</b></future></command></commands>", 1, 12},
      {head + "<command>" + dialog + "</command></commands>",
       head + "<command>" + dialog + "</command></commands>", 1, 0},
      {"<commands version=\"5\" z=\"1\" w=\"two\"><from>p</from><command q=\"&quot;\">" + dialog +
           "<cJoin "
           "k=\"v\"><conference>c</conference><mid>m</mid><later>x</later></cJoin></command></commands>",
       "<commands version=\"5\" unparsedAttr=\"two\"><from>p</from><command unparsedAttr=\"&quot;\">" +
           dialog +
           "<cJoin unparsedAttr=\"v\"><c>c</c><mid>m</mid><later>x</later></cJoin></command></commands>",
       1, 1},
  };
  for (const Accepted& a : accepted) {
    CvlCmcpCommands* d = ReadCommands(a.text);
    ASSERT_NE(d, nullptr) << a.text;
    EXPECT_EQ(CvlVector_CvlCmcpCommandSize(&d->command), a.commands) << a.text;
    if (a.commands) { EXPECT_EQ(CvlCmcpCommandBodyGetType(&(d->command.end - 1)->body), a.kind) << a.text; }
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    EXPECT_TRUE(CvlCmcpCommandsSerializeDocument(d, false, true, &out));
    EXPECT_EQ(Text(out), a.written);
    CvlStringDestruct(&out);
    CvlCmcpCommandsDelete(d);
  }

  // Replies: no content, several replies, a version mismatch.
  const std::string replies[] = {
      "<replies version=\"5\"><from>p</from></replies>",
      "<replies version=\"5\"><from>p</from><reply result=\"200\">" + dialog +
          "</reply><reply result=\"-1\">" + dialog + "<other>y</other></reply><reply result=\"404\">" +
          dialog + "</reply></replies>",
      "<replies version=\"5\"><from>p</from><verMis id=\"a&amp;b\" "
      "currentVersion=\"4\"><k></k></verMis></replies>",
  };
  const uint32_t kinds[] = {0, 1, 2};
  for (size_t i = 0; i < 3; ++i) {
    CvlCmcpReplies* d = ReadReplies(replies[i]);
    ASSERT_NE(d, nullptr) << replies[i];
    EXPECT_EQ(CvlCmcpRepliesContentGetType(&d->content), kinds[i]);
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    EXPECT_TRUE(CvlCmcpRepliesSerializeDocument(d, false, true, &out));
    EXPECT_EQ(Text(out), replies[i]);
    CvlStringDestruct(&out);
    CvlCmcpRepliesDelete(d);
  }
}

TEST(CvlCmcpTest, VersionChecksAndConstructorsThatRefuse) {
  EXPECT_EQ(CvlCmcpCommandsGetSchemaVersion(), 5);
  EXPECT_EQ(CvlCmcpRepliesGetSchemaVersion(), 5);
  EXPECT_FALSE(CvlCmcpCommandsIsVersionSupported(nullptr));
  EXPECT_FALSE(CvlCmcpRepliesIsVersionSupported(nullptr));
  for (int32_t version : {4, 5, 6}) {
    const std::string text =
        "<commands version=\"" + std::to_string(version) + "\"><from>p</from></commands>";
    CvlCmcpCommands* d = ReadCommands(text);
    ASSERT_NE(d, nullptr) << "the reader does not look at the version";
    EXPECT_EQ(CvlCmcpCommandsIsVersionSupported(d), version == 5);
    CvlCmcpCommandsDelete(d);
    CvlCmcpReplies* r =
        ReadReplies("<replies version=\"" + std::to_string(version) + "\"><from>p</from></replies>");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(CvlCmcpRepliesIsVersionSupported(r), version == 5);
    CvlCmcpRepliesDelete(r);
  }
  EXPECT_EQ(CvlCmcpCommandsGetSchemaRoot()[0]->name, std::string("commands"));
  EXPECT_EQ(CvlCmcpRepliesGetSchemaRoot()[0]->name, std::string("replies"));
  EXPECT_EQ(CvlCmcpRepliesGetSchemaRoot()[1], nullptr);

  CvlString resource;
  CvlStringConstructCStr(&resource, "r", nullptr);
  CvlCmcpSubscribe sub;
  EXPECT_EQ(CvlCmcpSubscribeConstructCStr(&sub, &resource, 0, "p", 1, nullptr), nullptr);
  CvlCmcpUnsubscribe unsub;
  EXPECT_EQ(CvlCmcpUnsubscribeConstructCStr(&unsub, &resource, 0, "p", nullptr), nullptr);
  ASSERT_NE(CvlCmcpUnsubscribeConstructCStr(&unsub, &resource, 1, "p", nullptr), nullptr);
  EXPECT_EQ(CvlVector_CvlStringSize(CvlCmcpUnsubscribeGetResource(&unsub)), 1u);
  CvlCmcpUnsubscribeDestruct(&unsub);
  CvlStringDestruct(&resource);
  CvlCmcpCommands none;
  CvlCmcpCommand command;
  CvlCmcpCommandConstructDefault(&command, nullptr);
  EXPECT_EQ(CvlCmcpCommandsConstructCStr(&none, "me", &command, 0, 5, nullptr), nullptr);
  CvlCmcpCommandDestruct(&command);
}

TEST(CvlCmcpTest, ResultTexts) {
  const std::pair<int32_t, const char*> table[] = {
      {200, "OK"},
      {400, "Misc. Client Error"},
      {401, "Version not supported"},
      {402, "Protocol violation"},
      {403, "Permission denied"},
      {404, "Unknown dialog"},
      {405, "Dialog terminating"},
      {407, "Invalid state"},
      {408, "Interval too brief"},
      {460, "Unknown conference"},
      {461, "Already in conference"},
      {462, "Unknown participant"},
      {463, "Unknown source"},
      {464, "Wrong source type"},
      {470, "Unknown package"},
      {471, "Package syntax error"},
      {472, "Unknown resource"},
      {500, "Misc. server error"},
      {501, "Not implemented"},
      {502, "Shutting down"},
      {503, "Out of resources"},
      {504, "No cryptographic support"},
      {560, "Conference full"},
  };
  for (const auto& entry : table)
    EXPECT_STREQ(CvlCmcpResultToString(entry.first), entry.second) << entry.first;
  for (int32_t code : {406, 409, 459, 465, 469,  473,       499,       505, 559, 561, 0,
                       100, 201, 399, -1,  -200, INT32_MIN, INT32_MAX, 420, 421, 520, 521})
    EXPECT_STREQ(CvlCmcpResultToString(code), "Unknown error") << code;
}

using CvlCmcpMemoryTest = KitAllocatorTest;

TEST_F(CvlCmcpMemoryTest, BadInputGivesNoDocumentAndLeavesNothing) {
  testsupport::LogCapture quiet;
  EXPECT_EQ(CvlCmcpCommandsParse(nullptr, 10, alloc_), nullptr);
  EXPECT_EQ(CvlCmcpCommandsParseCStr(nullptr, alloc_), nullptr);
  EXPECT_EQ(CvlCmcpRepliesParseCStr(nullptr, alloc_), nullptr);
  EXPECT_EQ(CvlCmcpCommandsParseCStr("<commands version=\"5\"><from>p</from></commands>", nullptr), nullptr);
  EXPECT_EQ(CvlCmcpRepliesParseCStr("<replies version=\"5\"><from>p</from></replies>", nullptr), nullptr);
  EXPECT_EQ(CvlTestAllocatorRequests(alloc_), 0) << "the allocator is not touched";

  Replies replies;
  Body body;
  Join(body, "m", 2);
  Commands commands(&body.b);
  const std::string good[] = {commands.Write(false, true), replies.Write(true, false)};
  std::vector<std::string> bad = {"", "garbage", "<commands",
                                  "<!DOCTYPE commands><commands version=\"5\"><from>p</from></commands>"};
  for (const std::string& g : good)
    for (size_t cut = 1; cut < g.size(); cut += 7) bad.push_back(g.substr(0, cut));
  std::string deep =
      "<commands version=\"5\"><from>p</from><command><dialogId><local>1</local></dialogId><future>";
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  bad.push_back(deep);
  for (const std::string& text : bad) {
    EXPECT_EQ(CvlCmcpCommandsParse(text.data(), text.size(), alloc_), nullptr) << text;
    EXPECT_EQ(CvlCmcpRepliesParse(text.data(), text.size(), alloc_), nullptr) << text;
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0) << text;
  }

  // Every allocation of a good parse failing in turn: no document, nothing left.
  for (const std::string& text : good) {
    ForEveryFailure([&] {
      if (text[1] == 'c') {
        CvlCmcpCommands* d = CvlCmcpCommandsParse(text.data(), text.size(), alloc_);
        CvlCmcpCommandsDelete(d);
        return d != nullptr;
      }
      CvlCmcpReplies* d = CvlCmcpRepliesParse(text.data(), text.size(), alloc_);
      CvlCmcpRepliesDelete(d);
      return d != nullptr;
    });
  }
}

TEST_F(CvlCmcpMemoryTest, BuildingAndWritingReportEveryFailedAllocation) {
  ForEveryFailure([&] {
    Body body;
    CvlCmcpCommandBodyDestruct(&body.b);
    CvlCmcpCommandBodyConstructDefault(&body.b, alloc_);
    CvlCmcpConferenceJoin join;
    if (!CvlCmcpConferenceJoinConstructCStr(&join, "a conference name long enough for a block", alloc_))
      return false;
    bool ok = CvlCmcpCommandBodySetConferenceJoin(&body.b, &join) != nullptr;
    CvlCmcpConferenceJoinDestruct(&join);
    if (!ok) return false;
    Commands doc(&body.b, alloc_);
    if (!doc.ok) return false;
    CvlString out;
    CvlStringConstruct(&out, alloc_);
    ok = CvlCmcpCommandsSerializeDocument(&doc.d, true, false, &out);
    CvlStringDestruct(&out);
    return ok;
  });
}

}  // namespace

namespace {

TEST(CvlCmcpTest, ABodySetOnTheCommandReplacesTheOneItHeld) {
  Body show;
  Show(show, 7, 1);
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, 1, nullptr);
  CvlCmcpCommand command;
  ASSERT_TRUE(CvlCmcpCommandConstruct(&command, &id, &show.b, nullptr));
  EXPECT_EQ(CvlCmcpCommandBodyGetType(CvlCmcpCommandGetBody(&command)), 4u);
  CvlCmcpConferenceLeave leave;
  ASSERT_TRUE(CvlCmcpConferenceLeaveConstructCStr(&leave, "sip:c", nullptr));
  CvlCmcpConferenceLeave* held = CvlCmcpCommandSetConferenceLeave(&command, &leave);
  ASSERT_NE(held, nullptr);
  EXPECT_NE(held, &leave) << "a copy is held";
  EXPECT_EQ(CvlCmcpCommandBodyGetConferenceLeave(&command.body), held);
  EXPECT_EQ(CvlCmcpCommandBodyGetConferenceShow(&command.body), nullptr);
  EXPECT_STREQ(CvlCmcpCommandSetUnparsedCStr(&command, "<x>1</x>"), "<x>1</x>");
  EXPECT_EQ(CvlCmcpCommandBodyGetType(&command.body), 12u);
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  ASSERT_TRUE(CvlCmcpCommandSerialize(&command, "command", nullptr, nullptr, true, &out));
  EXPECT_EQ(Text(out), "<command><dialogId><local>1</local></dialogId><x>1</x></command>");
  CvlStringDestruct(&out);
  CvlCmcpConferenceLeaveDestruct(&leave);
  CvlCmcpCommandDestruct(&command);
  CvlProtocolDialogIdDestruct(&id);
}

}  // namespace
