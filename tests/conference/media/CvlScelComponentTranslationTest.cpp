// Components with their SRTP settings and ICE candidates between the media
// model and SCEL, with the kit's real "UDP" and "TCP" transports registered
// in a manager of the test's own.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "conference/ScipDocuments.h"
#include "conference/media/CvlAuthentication.h"
#include "conference/media/CvlEncryption.h"
#include "conference/media/CvlScelTranslation.h"
#include "conference/media/ScelTransports.h"
#include "platform/kit/CvlTransportAddress.h"
#include "support/LogCapture.h"

namespace {

using scipdoc::Written;

// Components are converted one at a time here, without a whole capabilities round trip. Received
// text still has to come through a full command document, while components for writing are built
// in the model and turned into text by Comp. Lookups of transports by name go through manager_
// from the base fixture.
class CvlScelComponentTranslationTest : public ScelTransportsTest {
 protected:
  // Gives the exact text of one component under the element name "comp", without a connection
  // around it.
  static std::string Comp(const CvlScelComponent* x) {
    return Written([&](CvlString* out) { return CvlScelComponentSerialize(x, "comp", nullptr, nullptr, true, out); });
  }
};

// The component is constructed in each case. A candidate that can't be used is left out and
// logged, and does not fail the component around it, unlike an unaccepted component type.
TEST_F(CvlScelComponentTranslationTest, ReceivedCandidatesAreTakenOrSkippedOneByOne) {
  const struct {
    // Pasted directly after "<addr", so each non-empty entry begins with its own space.
    const char* attributes;
    const char* value;
    const char* logged;  // nullptr: taken
    // A host is 1, a relay 4, and 0 means that no type was given. The type is matched without
    // regard to case but as a whole word: "HOST" is taken and "hoste" is not. The transport name
    // does depend on case, so "udp" finds nothing.
    uint32_t candidateType;
    // Active is 1, Passive 2, Simultaneous Open 3, and 0 stands for an absent attribute. For
    // skipped candidates neither number is looked at.
    uint32_t mode;
  } cases[] = {
      {" transport=\"UDP\" type=\"host\"", "192.0.2.1:5000", nullptr, 1, 0},
      {" transport=\"UDP\" type=\"HOST\"", "192.0.2.1:5000", nullptr, 1, 0},
      {" transport=\"TCP\" type=\"Relay\" connectionMode=\"Simultaneous Open\"", "[2001:db8::1]:443", nullptr, 4, 3},
      {" transport=\"TCP\" connectionMode=\"Passive\" related=\"198.51.100.7:9\"", "192.0.2.9:1", nullptr, 0, 2},
      {" transport=\"TCP\" connectionMode=\"Active\"", "192.0.2.9:1", nullptr, 0, 1},
      {" transport=\"UDP\" type=\"hoste\"", "192.0.2.1:5000", "unknown candidate type", 0, 0},
      {" transport=\"udp\"", "192.0.2.1:5000", "No transport registered for type udp", 0, 0},
      {"", "192.0.2.1:5000", "no transport", 0, 0},
      {" transport=\"UDP\"", "a.example.invalid:5000", "not a numeric address", 0, 0},
      {" transport=\"UDP\" related=\"nowhere\"", "192.0.2.1:5000", "related address unreadable", 0, 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><comp type=\"RTP\"><addr") +
                             c.attributes + "><val>" + c.value + "</val></addr></comp></con></caps>";
    const std::string doc = "<commands version=\"1\"><from>f:1</from><command><dialogId><local>1</local></dialogId>"
                            "<sInit><dt>A</dt>" + text + "</sInit></command></commands>";
    CvlScipCommands* d = CvlScipCommandsParseCStr(doc.c_str(), CvlAllocatorDefault());
    ASSERT_NE(d, nullptr) << doc;
    const CvlScelCapabilities* caps = CvlScipSessionInitiateGetCapabilities(
        CvlScipCommandGetSessionInitiate(CvlVector_CvlScipCommandAt(&d->command, 0)));
    // Points into the parsed document, which is why d is deleted only at the end of the pass.
    const CvlScelComponent* x =
        CvlVector_CvlScelComponentAt(&CvlVector_CvlScelConnectionAt(&caps->connections, 0)->component, 0);
    // A new capture for each case, so a message from an earlier case can't satisfy the check of a
    // later one.
    testsupport::LogCapture log;
    CvlComponent comp;
    ASSERT_NE(CvlComponentConstructFromScel(&comp, x, &manager_, nullptr), nullptr) << c.attributes;
    if (c.logged) {
      EXPECT_EQ(CvlVector_CvlTransportAddressSize(&comp.addresses), 0u) << c.attributes;
      EXPECT_TRUE(log.Contains(c.logged)) << c.attributes << "\n" << log.handler().Dump();
    } else {
      ASSERT_EQ(CvlVector_CvlTransportAddressSize(&comp.addresses), 1u) << c.attributes;
      const CvlTransportAddress* a = CvlVector_CvlTransportAddressAt(&comp.addresses, 0);
      EXPECT_EQ(a->candidateType, c.candidateType) << c.attributes;
      EXPECT_EQ(a->connectionMode, c.mode) << c.attributes;
      char back[64];
      // Writing the address out again compares host and port in one step, including the brackets
      // around an IPv6 address.
      ASSERT_TRUE(CvlTransportAddressToText(a, back, sizeof back));
      EXPECT_STREQ(back, c.value);
    }
    CvlComponentDestruct(&comp);
    CvlScipCommandsDelete(d);
  }
}

// Unlike candidate types, component types depend on case. A refused type gives null, and comp is
// then neither read nor destructed.
TEST_F(CvlScelComponentTranslationTest, ComponentTypesMatchExactly) {
  const struct {
    const char* type;
    bool taken;
    // RTP is component 0 and RTCP/AVPF is 1. The id of a refused type is never compared.
    uint32_t id;
  } cases[] = {{"RTP", true, 0}, {"RTCP/AVPF", true, 1}, {"rtcp/avpf", false, 0}, {"rtp", false, 0},
               {"RTCP", false, 0}};
  for (const auto& c : cases) {
    CvlScelComponent x;
    ASSERT_NE(CvlScelComponentConstructCStr(&x, c.type, nullptr), nullptr);
    CvlComponent comp;
    const bool taken = CvlComponentConstructFromScel(&comp, &x, &manager_, nullptr) != nullptr;
    EXPECT_EQ(taken, c.taken) << c.type;
    if (taken) {
      EXPECT_EQ(CvlComponentGetId(&comp), c.id);
      CvlComponentDestruct(&comp);
    }
    CvlScelComponentDestruct(&x);
  }
}

// Writes a component with settings and four candidates, checks the exact text, and reads it back.
// Three candidates survive, so their positions shift between the two sides.
TEST_F(CvlScelComponentTranslationTest, AComponentIsWrittenWithItsGoodCandidatesAndComesBackEqual) {
  CvlComponent comp;
  // Id 1 is the one written as RTCP/AVPF.
  ASSERT_NE(CvlComponentConstruct(&comp, 1, nullptr, nullptr), nullptr);
  ASSERT_TRUE(CvlComponentSetEncryption(&comp, "AES_CM_128", "ctr", 128));
  // No mode is given, so the auth element has none, and after reading back hasMode must be false
  // instead of an empty mode being present.
  ASSERT_TRUE(CvlComponentSetAuthentication(&comp, "HMAC_SHA1", nullptr, 160, 80));
  // Only the first candidate fills the optional fields. The others show that unset fields add no
  // attribute to the text.
  struct Candidate {
    CvlTransport* transport;
    const char* text;
    uint32_t mode;
    bool full;
  } candidates[] = {{udp_, "192.0.2.1:5000", 0, true},      {tcp_, "[2001:db8::1]:443", 3, false},
                    {tcp_, "192.0.2.2:9", 4, false},        {tcp_, "192.0.2.3:9", CVL_MODE_NONE, false}};
  for (const Candidate& c : candidates) {
    CvlTransportAddress a;
    ASSERT_TRUE(CvlTransportAddressConstructFromText(&a, c.transport, c.text, nullptr));
    a.connectionMode = c.mode;
    if (c.full) {
      CvlStringAssignCStr(&a.foundation, "f1");
      a.hasFoundation = true;
      a.priority = 2130706431;
      a.hasPriority = true;
      a.candidateType = CVL_CANDIDATE_SRFLX;
      ASSERT_TRUE(CvlSocketAddressFromText("10.0.0.1:5000", &a.related));
      a.isDefault = true;
    }
    ASSERT_TRUE(CvlComponentAddAddress(&comp, &a));
    // The component keeps its own copy, so each local candidate is destructed within its pass.
    CvlTransportAddressDestruct(&a);
  }
  CvlScelComponent x;
  ASSERT_NE(CvlScelComponentConstructFromGeneric(&x, &comp, nullptr), nullptr);
  // Connection mode 4 has no SCEL text: that candidate is left out.
  EXPECT_EQ(Comp(&x),
            "<comp type=\"RTCP/AVPF\"><addr foundation=\"f1\" transport=\"UDP\" priority=\"2130706431\" type=\"srflx\" "
            "related=\"10.0.0.1:5000\" defaultAddr=\"true\"><val>192.0.2.1:5000</val></addr>"
            "<addr transport=\"TCP\" connectionMode=\"Simultaneous Open\"><val>[2001:db8::1]:443</val></addr>"
            "<addr transport=\"TCP\"><val>192.0.2.3:9</val></addr>"
            "<enc><meth>AES_CM_128</meth><mode>ctr</mode><kl>128</kl></enc>"
            "<auth><meth>HMAC_SHA1</meth><kl>160</kl><tl>80</tl></auth></comp>");
  CvlComponent back;
  ASSERT_NE(CvlComponentConstructFromScel(&back, &x, &manager_, nullptr), nullptr);
  EXPECT_EQ(CvlComponentGetId(&back), 1u);
  // Four candidates were added and three come back: the one with mode 4 is gone, and the component
  // was still written.
  ASSERT_EQ(CvlVector_CvlTransportAddressSize(&back.addresses), 3u);
  EXPECT_TRUE(CvlTransportAddressEqual(CvlVector_CvlTransportAddressAt(&back.addresses, 0),
                                       CvlVector_CvlTransportAddressAt(&comp.addresses, 0)));
  EXPECT_TRUE(CvlTransportAddressEqual(CvlVector_CvlTransportAddressAt(&back.addresses, 1),
                                       CvlVector_CvlTransportAddressAt(&comp.addresses, 1)));
  // Index 2 here matches index 3 of the original because the candidate before it was dropped. Its
  // CVL_MODE_NONE was written as no attribute and still comes back equal.
  EXPECT_TRUE(CvlTransportAddressEqual(CvlVector_CvlTransportAddressAt(&back.addresses, 2),
                                       CvlVector_CvlTransportAddressAt(&comp.addresses, 3)));
  EXPECT_STREQ(CvlComponentGetEncryptionMethodCStr(&back), "AES_CM_128");
  EXPECT_STREQ(CvlComponentGetEncryptionModeCStr(&back), "ctr");
  EXPECT_EQ(CvlComponentGetEncryptionKeyLength(&back), 128u);
  EXPECT_FALSE(CvlComponentGetAuthenticationConst(&back)->hasMode);
  EXPECT_EQ(CvlComponentGetAuthenticationTagLength(&back), 80u);
  CvlComponentDestruct(&back);
  CvlScelComponentDestruct(&x);
  CvlComponentDestruct(&comp);
}

// A missing destination or source is the caller's error: it stops the
// process with the translation's own report instead of a bare crash.
TEST(CvlScelTranslationDeathTest, AMissingRecordIsReportedWithTheTranslationsText) {
  // In this style googletest starts the test program anew for the child process, which is more
  // dependable than a plain fork when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Everything but the missing record is real, so that the report can only be about the null
  // argument.
  CvlScelComponent scelComponent;
  ASSERT_NE(CvlScelComponentConstructCStr(&scelComponent, "RTP", nullptr), nullptr);
  CvlScelMedia scelMedia;
  CvlString name;
  CvlStringConstructCStr(&name, "H264-SVC", nullptr);
  ASSERT_NE(CvlScelMediaConstruct(&scelMedia, 96, &name, nullptr), nullptr);
  // Null is enough, because the call that takes it must stop at its missing destination first.
  CvlTransportManager* manager = nullptr;
  const struct {
    // The calls capture the records by reference, so these must stay constructed until the loop
    // over the cases is done.
    std::function<void()> call;
    // Fixes the argument, function and file of the report but accepts any line number, so that
    // moving code in the translation does not break the test.
    const char* report;
  } cases[] = {
      {[&] { CvlScelComponentConstructFromGeneric(&scelComponent, nullptr, nullptr); },
       "^Assertion failed: \\(c\\), function CvlScelComponentConstructFromGeneric, file CvlScelTranslation, line "
       "[0-9]+\\.\n$"},
      {[&] { CvlComponentConstructFromScel(nullptr, &scelComponent, manager, nullptr); },
       "^Assertion failed: \\(c\\), function CvlComponentConstructFromScel, file CvlScelTranslation, line "
       "[0-9]+\\.\n$"},
      {[&] { CvlMediaConstructFromScel(nullptr, &scelMedia, nullptr); },
       "^Assertion failed: \\(m\\), function CvlMediaConstructFromScel, file CvlScelTranslation, line "
       "[0-9]+\\.\n$"},
  };
  // Each call runs and dies in a child process. The records in this process are untouched and are
  // destructed normally below.
  for (const auto& c : cases) EXPECT_DEATH(c.call(), c.report);
  CvlStringDestruct(&name);
  CvlScelMediaDestruct(&scelMedia);
  CvlScelComponentDestruct(&scelComponent);
}

}  // namespace
