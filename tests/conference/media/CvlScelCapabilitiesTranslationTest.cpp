// Session capabilities to SCEL, through the compact text inside a SCIP
// session initiation, and back: what crosses, what never does, and a
// received description that fails whole.

#include <gtest/gtest.h>

#include <string>

#include "conference/CvlScip.h"
#include "conference/ScipDocuments.h"
#include "conference/media/CvlScelTranslation.h"
#include "conference/media/MediaModelBuilders.h"
#include "conference/media/ScelTransports.h"
#include "platform/kit/CvlTestAllocator.h"
#include "support/LogCapture.h"

namespace {

using scipdoc::Written;

// These tests use the udp_ and tcp_ transports and the manager_ of the base fixture. On the
// sending side a model made by Generic is converted to SCEL and written by Text. On the receiving
// side Initiate puts such text, or text typed by hand, into a session initiation, the SCIP parser
// reads it, and CapsOf finds the SCEL part for the conversion back into a model.
class CvlScelCapabilitiesTranslationTest : public ScelTransportsTest {
 protected:
  // The element is given the name "caps", so the result can be put into Initiate as it stands.
  static std::string Text(const CvlScelCapabilities* x) {
    return Written([&](CvlString* out) { return CvlScelCapabilitiesSerialize(x, "caps", nullptr, nullptr, true, out); });
  }
  // Received text is read as part of a complete command document, so a test must wrap it here
  // before parsing. The caps element comes after dt inside sInit.
  static std::string Initiate(const std::string& caps) {
    return "<commands version=\"1\"><from>f:1</from><command><dialogId><local>1</local></dialogId><sInit><dt>A</dt>" +
           caps + "</sInit></command></commands>";
  }
  // Looks only at the first command, index 0, which is the one Initiate writes. The result belongs
  // to d: callers don't release it and use it before they delete the document.
  static const CvlScelCapabilities* CapsOf(const CvlScipCommands* d) {
    return CvlScipSessionInitiateGetCapabilities(
        CvlScipCommandGetSessionInitiate(CvlVector_CvlScipCommandAt(&d->command, 0)));
  }

  // Two typical connections (audio AVP, video AVPF) whose candidates use the
  // registered transports, two sources and two extension names.
  bool Generic(CvlSessionCapabilities* c) {
    // The caller passes storage that is not yet constructed, and destructs it once this has
    // returned true.
    CvlSessionCapabilitiesConstruct(c, nullptr);
    for (uint32_t i = 0; i < 2; ++i) {
      CvlConnection con;
      if (!media_test::MakeTypicalConnection(&con, nullptr)) return false;
      // Both passes build the same typical connection, so the id, media type and profile set here
      // are what tell the two apart: 1 is audio with AVP, 2 is video with AVPF.
      con.id = i + 1;
      con.mediaType = i ? CVL_MEDIA_TYPE_VIDEO : CVL_MEDIA_TYPE_AUDIO;
      con.profile = i ? CVL_PROFILE_AVPF : CVL_PROFILE_AVP;
      // Set on both connections so that its loss on the way through SCEL can be seen.
      con.lite = true;
      // A received candidate names its transport as text, which is looked up in manager_. With a
      // transport that is not registered there, the candidates would be skipped on the way back
      // and the connections would differ.
      for (CvlComponent* comp = con.components.begin; comp != con.components.end; ++comp)
        for (CvlTransportAddress* a = comp->addresses.begin; a != comp->addresses.end; ++a)
          a->transport = i ? tcp_ : udp_;
      CvlVector_CvlConnectionPushBack(&c->connections, &con);
      CvlConnectionDestruct(&con);
    }
    // The presence flag is separate from the vector. The profile cases further down show the same
    // split for receiveMedia, where media that is held but not flagged does not reach the text.
    c->hasConnections = true;
    for (uint32_t i = 0; i < 2; ++i) {
      CvlMediaSource s;
      // Source 10 has an empty name, is disabled and flags no secondary id, while source 11 has
      // all three. One model thus covers both the written and the omitted form of each.
      CvlMediaSourceConstruct(&s, i ? CVL_MEDIA_TYPE_VIDEO : CVL_MEDIA_TYPE_AUDIO, 10 + i, nullptr);
      CvlStringAssignCStr(&s.name, i ? "camera" : "");
      CvlStringAssignCStr(&s.label, "label:1");
      s.enabled = i == 1;
      s.hasSecondaryId = i == 1;
      // The value goes into both sources but only source 11 flags it, so a secondaryId in the text
      // of source 10 would mean that the flag was ignored.
      s.secondaryId = 20;
      CvlVector_CvlMediaSourcePushBack(&c->sources, &s);
      CvlMediaSourceDestruct(&s);
    }
    c->hasSources = true;
    for (const char* name : {"roster", "chat"}) {
      CvlString s;
      CvlStringConstructCStr(&s, name, nullptr);
      CvlVector_CvlStringPushBack(&c->extensions, &s);
      CvlStringDestruct(&s);
    }
    c->hasExtensions = true;
    c->bandwidth = 2048;
    return true;
  }
};

// Goes the full way: model to SCEL, SCEL to text, text through the SCIP parser, and back to a
// model. The sent model is then changed to what a receiver can know, and only after that are the
// two compared.
TEST_F(CvlScelCapabilitiesTranslationTest, CapabilitiesComeBackEqualThroughTheirCompactText) {
  CvlSessionCapabilities generic;
  ASSERT_TRUE(Generic(&generic));
  CvlScelCapabilities x;
  ASSERT_NE(CvlScelCapabilitiesConstructFromGeneric(&x, &generic, nullptr), nullptr);
  // From here on the text is the only link between the two sides; x is destructed before the text
  // is parsed.
  const std::string text = Text(&x);
  // What never crosses.
  EXPECT_EQ(text.find("<lite>"), std::string::npos);
  EXPECT_EQ(text.find("label="), std::string::npos);
  // An empty name is still written as an attribute. Being disabled and having no flagged secondary
  // id leave no trace.
  EXPECT_NE(text.find("<src id=\"10\" name=\"\" type=\"audio\"></src>"), std::string::npos) << text;
  EXPECT_NE(text.find("<src id=\"11\" secondaryId=\"20\" name=\"camera\" type=\"video\"><en>true</en></src>"),
            std::string::npos)
      << text;
  // Each extension name becomes a body with an info command, in the order of the vector, and the
  // bandwidth follows as the last element.
  EXPECT_NE(text.find("<ext><body id=\"roster\"><command>info</command></body><body id=\"chat\"><command>info"
                      "</command></body></ext><bw>2048</bw></caps>"),
            std::string::npos)
      << text;
  CvlScelCapabilitiesDestruct(&x);

  CvlScipCommands* d = CvlScipCommandsParseCStr(Initiate(text).c_str(), CvlAllocatorDefault());
  ASSERT_NE(d, nullptr);
  CvlSessionCapabilities back;
  ASSERT_NE(CvlSessionCapabilitiesConstructFromScel(&back, CapsOf(d), &manager_, nullptr), nullptr);
  EXPECT_TRUE(back.valid);
  EXPECT_FALSE(back.focus);
  // A received description is marked valid, so the sent one has to be marked too before
  // whole-model equality can hold.
  generic.valid = true;
  // Neither lite nor the label crosses.
  for (CvlConnection* c = generic.connections.begin; c != generic.connections.end; ++c) c->lite = false;
  for (CvlMediaSource* s = generic.sources.begin; s != generic.sources.end; ++s) CvlStringClear(&s->label);
  // Stops here on a wrong count, because the loops below index both models up to 1.
  ASSERT_EQ(CvlVector_CvlConnectionSize(&back.connections), 2u);
  // Header extensions are not compared by the model's equality: compare them
  // here, then leave them out.
  for (size_t i = 0; i < 2; ++i) {
    CvlVector_CvlRtpExtensionHeader* sent = &CvlVector_CvlConnectionAt(&generic.connections, i)->extensionHeaders;
    CvlVector_CvlRtpExtensionHeader* got = &CvlVector_CvlConnectionAt(&back.connections, i)->extensionHeaders;
    // The inner loop runs over the sent headers and uses the same index on the received ones, so
    // the sizes must agree first.
    ASSERT_EQ(CvlVector_CvlRtpExtensionHeaderSize(got), CvlVector_CvlRtpExtensionHeaderSize(sent));
    for (size_t k = 0; k < CvlVector_CvlRtpExtensionHeaderSize(sent); ++k) {
      const CvlRtpExtensionHeader* h = CvlVector_CvlRtpExtensionHeaderAt(got, k);
      EXPECT_STREQ(CvlRtpExtensionHeaderGetUriCStr(h), CvlRtpExtensionHeaderGetUriCStr(CvlVector_CvlRtpExtensionHeaderAt(sent, k)));
      EXPECT_EQ(h->id, CvlVector_CvlRtpExtensionHeaderAt(sent, k)->id);
      EXPECT_EQ(h->direction, CvlVector_CvlRtpExtensionHeaderAt(sent, k)->direction);
    }
    CvlVector_CvlRtpExtensionHeaderClear(sent);
    CvlVector_CvlRtpExtensionHeaderClear(got);
    // Compared one by one before the whole, so that a failure names the connection that differs.
    EXPECT_TRUE(CvlConnectionEqual(CvlVector_CvlConnectionAt(&back.connections, i),
                                   CvlVector_CvlConnectionAt(&generic.connections, i))) << i;
  }
  EXPECT_TRUE(CvlVector_CvlMediaSourceEqual(&back.sources, &generic.sources));
  // Holds only after the steps above: valid set, lite and labels removed, and the header
  // extensions cleared on both sides.
  EXPECT_TRUE(CvlSessionCapabilitiesEqual(&back, &generic));
  for (size_t i = 0; i < 2; ++i) {
    // The keys are also compared directly, one by one and in order. The received list is checked
    // for null and for size before it is indexed.
    const CvlMediaKeyList* sent = CvlVector_CvlConnectionAt(&generic.connections, i)->mediaKeys;
    const CvlMediaKeyList* got = CvlVector_CvlConnectionAt(&back.connections, i)->mediaKeys;
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(CvlMediaKeyListGetSize(got), CvlMediaKeyListGetSize(sent));
    for (size_t k = 0; k < CvlMediaKeyListGetSize(sent); ++k)
      EXPECT_TRUE(CvlMediaKeyEqual(CvlMediaKeyListAt(got, k), CvlMediaKeyListAt(sent, k)));
    // Index 0 was sent as AVP and reads back as 1; index 1 was sent as AVPF and reads back as 2.
    EXPECT_EQ(CvlVector_CvlConnectionAt(&back.connections, i)->profile, i ? 2u : 1u);
  }
  CvlSessionCapabilitiesDestruct(&back);
  CvlScipCommandsDelete(d);
  CvlSessionCapabilitiesDestruct(&generic);
}

// The first half writes small models and checks the exact text. The second half reads a
// handwritten description with unusual parts and then converts the result to SCEL again.
TEST_F(CvlScelCapabilitiesTranslationTest, TheMappingTablesHoldInBothDirections) {
  // Generic profiles and flags.
  const struct {
    // Only 2 is written as AVPF; 0, 1 and 3 all become AVP. The mapping loses information: since
    // AVP is read as 1, a profile of 0 or 3 would come back as 1.
    uint32_t profile;
    const char* written;
  } profiles[] = {{2, "AVPF"}, {1, "AVP"}, {0, "AVP"}, {3, "AVP"}};
  for (const auto& p : profiles) {
    CvlSessionCapabilities c;
    CvlSessionCapabilitiesConstruct(&c, nullptr);
    CvlConnection con;
    CvlConnectionConstruct(&con, 1, CVL_MEDIA_TYPE_AUDIO, p.profile, nullptr);
    CvlMedia m;
    media_test::MakeMedia(&m, 0, "PCMU", 8000, 1, nullptr);
    CvlVector_CvlMediaPushBack(&con.receiveMedia, &m);  // held, but hasReceiveMedia false
    CvlMediaDestruct(&m);
    CvlVector_CvlConnectionPushBack(&c.connections, &con);
    CvlConnectionDestruct(&con);
    c.hasConnections = true;
    c.hasExtensions = true;  // but no names
    CvlScelCapabilities x;
    ASSERT_NE(CvlScelCapabilitiesConstructFromGeneric(&x, &c, nullptr), nullptr);
    // The whole text is compared, so anything extra would show. The unflagged media and the empty
    // extension list add no element, but a bandwidth of zero is still written.
    EXPECT_EQ(Text(&x), std::string("<caps><con id=\"1\" type=\"audio\" profile=\"") + p.written +
                            "\"></con><bw>0</bw></caps>");
    const CvlScelConnection* written = CvlVector_CvlScelConnectionAt(CvlScelCapabilitiesGetConnections(&x), 0);
    EXPECT_NE(CvlScelConnectionGetComponent(written), nullptr);  // set, though empty
    CvlScelCapabilitiesDestruct(&x);
    CvlSessionCapabilitiesDestruct(&c);
  }
  // Received: profiles, absent bandwidth and sources, only body ids, and
  // what is ignored.
  const std::string received =
      "<caps><sup>x</sup><con id=\"3\" type=\"VIDEO\" profile=\"AVPF\"><lite>true</lite></con>"
      "<con id=\"4\" type=\"chat\" profile=\"AVP\"></con><rxsrc><sid>1</sid></rxsrc>"
      "<ext><body id=\"a\"><command>info</command></body><command id=\"c\"></command>"
      "<body id=\"b\"><command>info</command></body></ext></caps>";
  CvlScipCommands* d = CvlScipCommandsParseCStr(Initiate(received).c_str(), CvlAllocatorDefault());
  ASSERT_NE(d, nullptr);
  CvlSessionCapabilities c;
  ASSERT_NE(CvlSessionCapabilitiesConstructFromScel(&c, CapsOf(d), &manager_, nullptr), nullptr);
  // Without a bw element the bandwidth is 0, the same value that a written zero stands for.
  EXPECT_EQ(c.bandwidth, 0u);
  // Set even though no src element was received, so the flag alone does not mean that there is a
  // source; the size has to be checked as well.
  EXPECT_TRUE(c.hasSources);
  EXPECT_EQ(CvlVector_CvlMediaSourceSize(&c.sources), 0u);
  // The command with id "c" stands between the two bodies and is passed over, which leaves "a" and
  // "b" next to each other in their received order.
  ASSERT_EQ(CvlVector_CvlStringSize(&c.extensions), 2u);
  EXPECT_STREQ(CvlStringCStr(CvlVector_CvlStringAt(&c.extensions, 0)), "a");
  EXPECT_STREQ(CvlStringCStr(CvlVector_CvlStringAt(&c.extensions, 1)), "b");
  const CvlConnection* video = CvlVector_CvlConnectionAt(&c.connections, 0);
  EXPECT_EQ(video->profile, 2u);
  // The type was received as "VIDEO", so capitals do not stop it from being recognised.
  EXPECT_EQ(video->mediaType, static_cast<uint32_t>(CVL_MEDIA_TYPE_VIDEO));
  EXPECT_FALSE(video->lite);
  // "chat" is no known media type, yet the connection is kept, with its profile read as usual. An
  // unknown type does not fail the description.
  const CvlConnection* chat = CvlVector_CvlConnectionAt(&c.connections, 1);
  EXPECT_EQ(chat->profile, 1u);
  EXPECT_EQ(chat->mediaType, static_cast<uint32_t>(CVL_MEDIA_TYPE_UNKNOWN));
  // A connection of an unknown media type is not written back.
  CvlScelCapabilities x;
  ASSERT_NE(CvlScelCapabilitiesConstructFromGeneric(&x, &c, nullptr), nullptr);
  // Two connections go in and one comes out, and the conversion still succeeds.
  EXPECT_EQ(CvlVector_CvlScelConnectionSize(CvlScelCapabilitiesGetConnections(&x)), 1u);
  CvlScelCapabilitiesDestruct(&x);
  CvlSessionCapabilitiesDestruct(&c);
  CvlScipCommandsDelete(d);
}

// Checks both ways a conversion can fail, by content and by storage. In either case the result is
// null and the blocks already taken have been given back, so the caller has nothing to destruct.
TEST_F(CvlScelCapabilitiesTranslationTest, AFailingPartOfAnyConnectionFailsTheWholeWithNothingLeft) {
  // A full connection with a candidate, a key and media comes first, so there is something to give
  // back when the second connection fails.
  const std::string good = "<con id=\"1\" type=\"audio\" profile=\"AVP\"><comp type=\"RTP\"><addr transport=\"UDP\">"
                           "<val>192.0.2.1:1</val></addr></comp><srtp><keys><salt>AAAA</salt><k>AAAA</k></keys>"
                           "</srtp><rcv id=\"0\" name=\"PCMU\"></rcv></con>";
  // The failing parts are a component type in the wrong case, a salt of five characters where the
  // good one has four, a salt containing "!", and a second component of an unaccepted type after a
  // good first one.
  const char* const bad[] = {
      "<con id=\"2\" type=\"video\" profile=\"AVPF\"><comp type=\"rtcp/avpf\"></comp></con>",
      "<con id=\"2\" type=\"video\" profile=\"AVPF\"><srtp><keys><salt>AAECA</salt><k>AAAA</k></keys></srtp></con>",
      "<con id=\"2\" type=\"video\" profile=\"AVPF\"><srtp><keys><salt>AA!A</salt><k>AAAA</k></keys></srtp></con>",
      "<con id=\"2\" type=\"video\" profile=\"AVPF\"><comp type=\"RTP\"></comp><comp type=\"SRTP\"></comp>"
      "<srtp><keys><salt>AAAA</salt><k>AAAA</k></keys></srtp></con>",

  };
  // Only the conversion gets this allocator. The documents use the default one, so the live blocks
  // counted are those of the conversion alone.
  CvlAllocator* counting = CvlTestAllocatorCreate();
  for (const char* second : bad) {
    CvlScipCommands* d =
        CvlScipCommandsParseCStr(Initiate("<caps>" + good + second + "</caps>").c_str(), CvlAllocatorDefault());
    // The parser must accept each of these texts; the refusal has to come from the conversion.
    ASSERT_NE(d, nullptr) << second;
    CvlSessionCapabilities c;
    EXPECT_EQ(CvlSessionCapabilitiesConstructFromScel(&c, CapsOf(d), &manager_, counting), nullptr) << second;
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(counting), 0) << second;
    CvlScipCommandsDelete(d);
  }
  // Storage failing anywhere in a full description fails it the same way.
  CvlSessionCapabilities generic;
  ASSERT_TRUE(Generic(&generic));
  CvlScelCapabilities x;
  ASSERT_NE(CvlScelCapabilitiesConstructFromGeneric(&x, &generic, nullptr), nullptr);
  bool failed = true;
  // Pass k makes the k-th allocation fail, and the loop ends with the first pass that meets no
  // failure. If a conversion took 50 allocations, passes 1 to 50 would fail and pass 51 would
  // succeed. The limit only keeps the loop from running on without end.
  for (long k = 1; failed && k < 20000; ++k) {
    CvlTestAllocatorFailAt(counting, k);
    CvlSessionCapabilities c;
    const bool ok = CvlSessionCapabilitiesConstructFromScel(&c, &x, &manager_, counting) != nullptr;
    failed = CvlTestAllocatorFailures(counting) > 0;
    // Success and a refused allocation exclude each other: no failure may be swallowed and leave
    // an incomplete model behind.
    EXPECT_EQ(ok, !failed) << k;
    if (ok) CvlSessionCapabilitiesDestruct(&c);
    // Checked after a successful model has been destructed too, so this covers both outcomes. It
    // stops the test because leftover blocks would spoil the count of the next passes.
    ASSERT_EQ(CvlTestAllocatorLiveBlocks(counting), 0) << k;
  }
  // Tells a loop that ended with a complete conversion from one that ran into its limit.
  EXPECT_FALSE(failed);
  CvlScelCapabilitiesDestruct(&x);
  CvlSessionCapabilitiesDestruct(&generic);
  // One allocator served both loops, so this count covers the failures by content as well as those
  // by storage.
  EXPECT_EQ(CvlTestAllocatorBadFrees(counting), 0);
  CvlTestAllocatorDestroy(counting);
}

}  // namespace
