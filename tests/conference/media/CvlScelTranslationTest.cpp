// SRTP master keys and RTP header extensions between the media model and
// SCEL: through the records, their compact text inside a SCIP session
// initiation and back, and the received texts that must fail.

#include "conference/media/CvlScelTranslation.h"

#include <gtest/gtest.h>

#include <string>

#include "conference/CvlScip.h"
#include "conference/ScipDocuments.h"
#include "conference/media/MediaAllocatorFixture.h"
#include "conference/media/MediaModelBuilders.h"
#include "support/LogCapture.h"

namespace {

using scipdoc::Written;

// RFC 4648 test bytes: 0, 1, 2, ... and their encodings, worked by hand.
const uint8_t kSalt[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Base64 turns 3 bytes into 4 characters. The 14 salt bytes leave 2 over after four groups, so the
// text ends in one "=" at 20 characters. The 16 key bytes leave 1 over after five groups, so it
// ends in "==" at 24.
const char kSaltText[] = "AAECAwQFBgcICQoLDA0=";
const char kKeyText[] = "AAECAwQFBgcICQoLDA0ODw==";

// The tag name is passed in, so the result is a bare srtp element that a test can compare whole or
// splice into a larger document.
std::string Keys(const CvlScelSrtp* srtp) {
  return Written([&](CvlString* out) { return CvlScelSrtpSerialize(srtp, "srtp", nullptr, nullptr, true, out); });
}

class CvlScelTranslationTest : public MediaAllocatorTest {};

TEST_F(CvlScelTranslationTest, KeysCrossAsBase64AndComeBackEqualThroughASessionInitiation) {
  CvlMediaKeyList keys;
  CvlMediaKeyListConstruct(&keys, alloc_);
  CvlMediaKey plain, full;
  // The two keys are opposites: plain has a salt and a key and nothing else, full has every
  // optional part set as well. Between them they show which elements appear when a part is absent.
  ASSERT_NE(CvlMediaKeyConstruct(&plain, kSalt, sizeof kSalt, kKey, sizeof kKey, alloc_), nullptr);
  // The arrays change places here. The salt is the first 3 bytes of kKey, a whole group, so it
  // becomes "AAEC" without padding; the key is the single byte 0 of kSalt and becomes "AA==".
  ASSERT_NE(CvlMediaKeyConstruct(&full, kKey, 3, kSalt, 1, alloc_), nullptr);
  // The MKI length is given apart from its text and is not derived from it: "7" is one character,
  // yet 4 is what must come out in the len element.
  ASSERT_TRUE(CvlMediaKeySetMki(&full, "7", 4));
  CvlMediaKeySetKeyDerivationRate(&full, 30);
  CvlMediaKeySetReplayWindowSize(&full, 64);
  // 1 << 20 is the 1048576 expected in the lt element below.
  CvlMediaKeySetLifeTime(&full, 1u << 20);
  ASSERT_TRUE(CvlMediaKeyListPushBack(&keys, &plain));
  ASSERT_TRUE(CvlMediaKeyListPushBack(&keys, &full));

  CvlScelSrtp srtp;
  ASSERT_NE(CvlScelSrtpConstructFromGeneric(&srtp, &keys, alloc_), nullptr);
  const std::string text = Keys(&srtp);
  // Each key becomes its own keys element, in list order. For plain the parts that were not set
  // leave no element at all, not an element holding zero.
  EXPECT_EQ(text, std::string("<srtp><keys><salt>") + kSaltText + "</salt><k>" + kKeyText +
                      "</k></keys><keys><salt>AAEC</salt><k>AA==</k><lt>1048576</lt><mki>7</mki><len>4</len>"
                      "<kdr>30</kdr><rws>64</rws></keys></srtp>");
  CvlScelSrtpDestruct(&srtp);

  // The fragment is put unchanged into the con element of an audio connection, so the parser meets
  // exactly the text that the serializer wrote.
  const std::string doc = "<commands version=\"1\"><from>f:1</from><command><dialogId><local>1</local></dialogId>"
                          "<sInit><dt>A</dt><caps><con id=\"1\" type=\"audio\" profile=\"AVP\">" + text +
                          "</con></caps></sInit></command></commands>";
  CvlScipCommands* d = CvlScipCommandsParseCStr(doc.c_str(), alloc_);
  ASSERT_NE(d, nullptr);
  // caps is reached through getters and is not released here, so d is deleted only after back has
  // been built from it.
  const CvlScelCapabilities* caps =
      CvlScipSessionInitiateGetCapabilities(CvlScipCommandGetSessionInitiate(CvlVector_CvlScipCommandAt(&d->command, 0)));
  CvlMediaKeyList back;
  ASSERT_NE(CvlMediaKeyListConstructFromScel(
                &back, CvlScelConnectionGetSrtp(CvlVector_CvlScelConnectionAt(&caps->connections, 0)), alloc_),
            nullptr);
  ASSERT_EQ(CvlMediaKeyListGetSize(&back), 2u);
  // The originals are still intact at this point because the list, the srtp record and the
  // document each left them alone; they are destructed separately at the end of the test.
  EXPECT_TRUE(CvlMediaKeyEqual(CvlMediaKeyListAt(&back, 0), &plain));
  EXPECT_TRUE(CvlMediaKeyEqual(CvlMediaKeyListAt(&back, 1), &full));
  EXPECT_EQ(CvlMediaKeyGetSaltLength(CvlMediaKeyListAt(&back, 0)), 14u);
  EXPECT_EQ(CvlMediaKeyGetKeyLength(CvlMediaKeyListAt(&back, 0)), 16u);
  // A lifetime that was not sent reads as 0, while a missing MKI is told apart by the hasMki flag.
  EXPECT_EQ(CvlMediaKeyGetLifeTime(CvlMediaKeyListAt(&back, 0)), 0u);  // absent
  EXPECT_FALSE(CvlMediaKeyListAt(&back, 0)->hasMki);
  EXPECT_STREQ(CvlMediaKeyGetMkiCStr(CvlMediaKeyListAt(&back, 1)), "7");
  CvlMediaKeyListDestruct(&back);
  CvlScipCommandsDelete(d);

  // No key list at all gives srtp without keys; an empty one, present keys.
  ASSERT_NE(CvlScelSrtpConstructFromGeneric(&srtp, nullptr, alloc_), nullptr);
  // The keys getter answers null when there was no list, which is how a caller tells "no keys
  // given" from "an empty list given" further down.
  EXPECT_EQ(CvlScelSrtpGetKeys(&srtp), nullptr);
  EXPECT_EQ(Keys(&srtp), "<srtp></srtp>");
  CvlScelSrtpDestruct(&srtp);
  CvlMediaKeyList none;
  CvlMediaKeyListConstruct(&none, alloc_);
  ASSERT_NE(CvlScelSrtpConstructFromGeneric(&srtp, &none, alloc_), nullptr);
  EXPECT_NE(CvlScelSrtpGetKeys(&srtp), nullptr);
  CvlScelSrtpDestruct(&srtp);
  CvlMediaKeyListDestruct(&none);

  CvlMediaKeyDestruct(&full);
  CvlMediaKeyDestruct(&plain);
  CvlMediaKeyListDestruct(&keys);
}

// Every row pairs a bad half with a good one: the salt is bad in the first two rows and the key in
// the last two. This shows that both halves are checked and that one good half does not save the
// key.
TEST_F(CvlScelTranslationTest, AReceivedKeyThatIsNotBase64FailsItsListWithNothingLeft) {
  // "AAE!" has 4 characters and the last key text has 24, both whole groups of four, so a check of
  // the length alone would let these two rows through. "AAECA" has 5 and fails on length.
  const struct {
    const char* salt;
    const char* key;
  } cases[] = {
      {"AAECA", kKeyText},          // not whole groups
      {"AAE!", kKeyText},           // outside the alphabet
      {kSaltText, "AAECAwQFBgc=ICQoLDA0ODw=="},  // padding inside
      {kSaltText, "AAECAwQFBgcICQoLDA0ODw= "},   // white space
  };
  for (const auto& c : cases) {
    CvlScelSrtp srtp;
    CvlScelSrtpConstruct(&srtp, alloc_);
    CvlVector_CvlScelMasterKey keys;
    CvlVector_CvlScelMasterKeyConstruct(&keys, alloc_);
    CvlScelMasterKey good, bad;
    CvlScelMasterKeyConstructCStr(&good, kSaltText, kKeyText, alloc_);
    CvlScelMasterKeyConstructCStr(&bad, c.salt, c.key, alloc_);
    // The good key goes in first, so the list translation has already stored one key when it
    // reaches the bad one. With the order reversed the partly filled list would not be exercised.
    CvlVector_CvlScelMasterKeyPushBack(&keys, &good);
    CvlVector_CvlScelMasterKeyPushBack(&keys, &bad);
    CvlScelSrtpSetKeys(&srtp, &keys);
    // Counted after all the input records exist, so any later difference comes from the
    // translation and not from the set-up.
    const long live = CvlTestAllocatorLiveBlocks(alloc_);
    CvlMediaKey key;
    EXPECT_EQ(CvlMediaKeyConstructFromScel(&key, &bad, alloc_), nullptr) << c.salt << " " << c.key;
    // key is not destructed after the failure: a failed construction must already have given back
    // whatever it took, such as a salt decoded before the key text was refused.
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), live);
    CvlMediaKeyList list;
    EXPECT_EQ(CvlMediaKeyListConstructFromScel(&list, &srtp, alloc_), nullptr) << c.salt << " " << c.key;
    // Unlike a single key, a list whose construction failed must still be destructed by the
    // caller. Leaving this out would keep the block count above live.
    CvlMediaKeyListDestruct(&list);  // the caller's, with the key before the bad one
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), live);
    CvlScelMasterKeyDestruct(&bad);
    CvlScelMasterKeyDestruct(&good);
    CvlVector_CvlScelMasterKeyDestruct(&keys);
    CvlScelSrtpDestruct(&srtp);
  }
}

// The lambda answers whether both directions succeeded, and on every path it must release what it
// managed to build.
TEST_F(CvlScelTranslationTest, KeyTranslationFailsCleanlyWhenMemoryRunsOut) {
  CvlMediaKey key;
  // Built from the same allocator before any failure is arranged, so its blocks stay live
  // throughout and are part of the level to return to.
  ASSERT_NE(CvlMediaKeyConstruct(&key, kSalt, sizeof kSalt, kKey, sizeof kKey, alloc_), nullptr);
  ASSERT_TRUE(CvlMediaKeySetMki(&key, "12", 2));
  ForEveryFailureWithLive("both ways", [&] {
    CvlScelMasterKey x;
    // x is not destructed on this path, since a failed construction leaves nothing to release.
    if (!CvlScelMasterKeyConstructFromGeneric(&x, &key, alloc_)) return false;
    CvlMediaKey back;
    // If this second step fails, back needs no destruct but x does, which is why the result is
    // kept in ok instead of returning at once.
    const bool ok = CvlMediaKeyConstructFromScel(&back, &x, alloc_) != nullptr;
    if (ok) {
      EXPECT_TRUE(CvlMediaKeyEqual(&back, &key));
      CvlMediaKeyDestruct(&back);
    }
    CvlScelMasterKeyDestruct(&x);
    return ok;
  });
  CvlMediaKeyDestruct(&key);
}

TEST_F(CvlScelTranslationTest, HeaderExtensionDirectionsMapBothWays) {
  // Outward, a value beyond the four known ones is written as if it were 0: direction 7 gives
  // "sendrecv", the same text as the first row.
  const struct {
    uint32_t generic;
    const char* written;
  } out[] = {{0, "sendrecv"}, {1, "inactive"}, {2, "recvonly"}, {3, "sendonly"}, {7, "sendrecv"}};
  for (const auto& c : out) {
    CvlRtpExtensionHeader h;
    ASSERT_NE(CvlRtpExtensionHeaderConstructCStr(&h, "urn:x:toffset", 2, alloc_), nullptr);
    CvlRtpExtensionHeaderSetDirection(&h, c.generic);
    CvlScelRtpExtensionHeader x;
    ASSERT_NE(CvlScelRtpExtensionHeaderConstructFromGeneric(&x, &h, alloc_), nullptr);
    EXPECT_EQ(Written([&](CvlString* s) {
                return CvlScelRtpExtensionHeaderSerialize(&x, "eh", nullptr, nullptr, true, s);
              }),
              std::string("<eh direction=\"") + c.written + "\"><uri>urn:x:toffset</uri><id>2</id></eh>")
        << c.generic;
    CvlScelRtpExtensionHeaderDestruct(&x);
    CvlRtpExtensionHeaderDestruct(&h);
  }
  // Inward, a missing direction and an unknown one differ: absent becomes 1, the value written as
  // "inactive" above, while 9 becomes 0, written as "sendrecv". In the first row the scel column
  // is not used.
  const struct {
    bool present;
    uint32_t scel;
    uint32_t generic;
  } in[] = {{false, 0, 1}, {true, 0, 0}, {true, 1, 1}, {true, 2, 2}, {true, 3, 3}, {true, 9, 0}};
  for (const auto& c : in) {
    CvlScelRtpExtensionHeader x;
    ASSERT_NE(CvlScelRtpExtensionHeaderConstructCStr(&x, "urn:x:level", 5, alloc_), nullptr);
    // Leaving the setter out is not the same as setting 0: the first row expects 1 and the second
    // 0, although both carry a scel value of 0.
    if (c.present) CvlScelRtpExtensionHeaderSetDirection(&x, c.scel);
    CvlRtpExtensionHeader h;
    ASSERT_NE(CvlRtpExtensionHeaderConstructFromScel(&h, &x, alloc_), nullptr);
    EXPECT_EQ(CvlRtpExtensionHeaderGetDirection(&h), c.generic) << c.present << " " << c.scel;
    EXPECT_STREQ(CvlRtpExtensionHeaderGetUriCStr(&h), "urn:x:level");
    EXPECT_EQ(h.id, 5u);
    CvlRtpExtensionHeaderDestruct(&h);
    CvlScelRtpExtensionHeaderDestruct(&x);
  }
}

std::string Rcv(const CvlScelMedia* x) {
  return Written([&](CvlString* out) { return CvlScelMediaSerialize(x, "rcv", nullptr, nullptr, true, out); });
}

TEST_F(CvlScelTranslationTest, FormatsAreWrittenWithOnlyThePartsTheyHave) {
  // A clock rate of 0 leaves out cr, and chns is written for 2 channels but not for 1 or 0.
  // Payload type 0 is a valid id and is still written. 127 is the highest type accepted and 128
  // the first one refused.
  const struct {
    uint32_t payloadType;
    uint32_t clockRate;
    uint32_t channels;
    const char* written;  // nullptr: left out
  } cases[] = {
      {96, 90000, 1, "<rcv id=\"96\" name=\"f\"><cr>90000</cr></rcv>"},
      {111, 48000, 2, "<rcv id=\"111\" name=\"f\"><cr>48000</cr><chns>2</chns></rcv>"},
      {0, 0, 1, "<rcv id=\"0\" name=\"f\"></rcv>"},
      {127, 8000, 0, "<rcv id=\"127\" name=\"f\"><cr>8000</cr></rcv>"},
      {128, 8000, 1, nullptr},
      {200, 8000, 1, nullptr},
  };
  for (const auto& c : cases) {
    CvlMedia m;
    ASSERT_TRUE(media_test::MakeMedia(&m, c.payloadType, "f", c.clockRate, c.channels, alloc_));
    // Must exist before the construction below, whose message about a refused payload type it has
    // to catch.
    testsupport::LogCapture log;
    CvlScelMedia x;
    const bool made = CvlScelMediaConstructFromGeneric(&x, &m, alloc_) != nullptr;
    if (c.written) {
      ASSERT_TRUE(made) << c.payloadType;
      EXPECT_EQ(Rcv(&x), c.written);
      // Destructed only in this branch, because a refused format leaves x without anything to
      // release.
      CvlScelMediaDestruct(&x);
    } else {
      EXPECT_FALSE(made) << c.payloadType;
      EXPECT_TRUE(log.handler().Contains("Payload type " + std::to_string(c.payloadType) + " of f left out"))
          << log.handler().Dump();
    }
    CvlMediaDestruct(&m);
  }
  // A list leaves such a format out and keeps the others in order.
  CvlVector_CvlMedia list;
  CvlVector_CvlMediaConstruct(&list, alloc_);
  // 130 stands between two valid types, so the result shows that the list goes on after a refused
  // format instead of stopping there: 96, 130, 97 gives 96, 97.
  for (uint32_t pt : {96u, 130u, 97u}) {
    CvlMedia m;
    ASSERT_TRUE(media_test::MakeMedia(&m, pt, "f", 0, 1, alloc_));
    CvlVector_CvlMediaPushBack(&list, &m);
    CvlMediaDestruct(&m);
  }
  CvlVector_CvlScelMedia out;
  CvlVector_CvlScelMediaConstruct(&out, alloc_);
  {
    testsupport::LogCapture quiet;
    CvlScelMediaListConstructFromGeneric(&out, &list, alloc_);
  }
  ASSERT_EQ(CvlVector_CvlScelMediaSize(&out), 2u);
  EXPECT_EQ(CvlVector_CvlScelMediaAt(&out, 0)->id, 96u);
  EXPECT_EQ(CvlVector_CvlScelMediaAt(&out, 1)->id, 97u);
  CvlVector_CvlScelMediaDestruct(&out);
  CvlVector_CvlMediaDestruct(&list);
}

// A format with every part: bindings, apt, feedback with attributes, properties.
bool FullFormat(CvlMedia* m, CvlAllocator* a) {
  // On this early return there is nothing to clean up here; m is destructed further down only once
  // it has been made.
  if (!media_test::MakeMedia(m, 97, "rtx", 90000, 2, a)) return false;
  CvlFeedbackMessage nack;
  CvlProperty pli, sli, mode;
  bool ok = CvlFeedbackMessageConstructCStr(&nack, "nack", a) != nullptr;
  // Each flag tells whether its property was really constructed, and each depends on the one
  // before, so the first failure stops the rest. The clean-up then destructs just the properties
  // that exist.
  const bool hasPli = ok && CvlPropertyConstructCStr(&pli, "pli", "", a);
  const bool hasSli = hasPli && CvlPropertyConstructCStr(&sli, "sli", "1", a);
  const bool hasMode = hasSli && CvlPropertyConstructCStr(&mode, "packetization-mode", "1", a);
  // The attributes go into nack before nack goes into m, because nack itself is destructed below
  // while the entry in m lives on and must already hold both.
  ok = hasMode && CvlVector_CvlPropertyPushBack(&nack.attributes, &pli) &&
       CvlVector_CvlPropertyPushBack(&nack.attributes, &sli) &&
       CvlVector_CvlFeedbackMessagePushBack(&m->feedbackMessages, &nack) &&
       CvlVector_CvlPropertyPushBack(&m->properties, &mode);
  uint32_t binding = 96;
  ok = ok && CvlVector_CvlUInt32PushBack(&m->bindings, &binding);
  m->hasBindings = true;
  m->apt = 96;
  m->hasApt = true;
  if (hasMode) CvlPropertyDestruct(&mode);
  if (hasSli) CvlPropertyDestruct(&sli);
  if (hasPli) CvlPropertyDestruct(&pli);
  if (hasPli || ok) CvlFeedbackMessageDestruct(&nack);
  // A caller that gets false must not destruct m, which is why the test asserts the result before
  // using it.
  if (!ok) CvlMediaDestruct(m);
  return ok;
}

TEST_F(CvlScelTranslationTest, AFullFormatComesBackWithEveryPartAndAReceivedIdIsNotBounded) {
  CvlMedia m;
  ASSERT_TRUE(FullFormat(&m, alloc_));
  CvlScelMedia x;
  ASSERT_NE(CvlScelMediaConstructFromGeneric(&x, &m, alloc_), nullptr);
  const std::string text = Rcv(&x);
  // The elements come in a fixed order, with prop and fbmsg between cr and bnds. An empty value
  // such as that of pli is still written as an empty val element.
  EXPECT_EQ(text,
            "<rcv id=\"97\" name=\"rtx\"><cr>90000</cr><prop><nm>packetization-mode</nm><val>1</val></prop><fbmsg>"
            "<nm>nack</nm><atts><nm>pli</nm><val></val></atts><atts><nm>sli</nm><val>1</val></atts></fbmsg>"
            "<bnds>96</bnds><chns>2</chns><apt>96</apt></rcv>");
  CvlMedia back;
  ASSERT_NE(CvlMediaConstructFromScel(&back, &x, alloc_), nullptr);
  EXPECT_TRUE(CvlMediaPayloadEqual(&back, &m));
  EXPECT_EQ(back.clockRate, 90000u);
  EXPECT_EQ(back.channels, 2u);
  EXPECT_TRUE(back.hasApt && back.hasBindings);
  // Writing the format that was read back must give the same text again, so a part lost on the way
  // in would show here as a missing element.
  CvlScelMedia again;
  ASSERT_NE(CvlScelMediaConstructFromGeneric(&again, &back, alloc_), nullptr);
  EXPECT_EQ(Rcv(&again), text);
  CvlScelMediaDestruct(&again);
  CvlMediaDestruct(&back);
  CvlScelMediaDestruct(&x);

  // Received: id 200 crosses as it is; without channels the format is mono.
  CvlScelMedia received;
  // 200 is refused when a format is written, as the test above shows, but accepted when one is
  // read. The limit of 127 belongs to the outward direction alone.
  CvlScelMediaConstructCStr(&received, 200, "x", alloc_);
  ASSERT_NE(CvlMediaConstructFromScel(&back, &received, alloc_), nullptr);
  EXPECT_EQ(CvlMediaGetPayloadType(&back), 200u);
  EXPECT_EQ(back.channels, 1u);
  EXPECT_FALSE(back.hasApt || back.hasBindings);
  CvlMediaDestruct(&back);
  CvlScelMediaDestruct(&received);

  // Reading fails whole whenever storage fails; writing may leave a feedback
  // message out, but never leaks.
  ASSERT_NE(CvlScelMediaConstructFromGeneric(&x, &m, alloc_), nullptr);
  ForEveryFailureWithLive("from SCEL", [&] {
    CvlMedia g;
    if (!CvlMediaConstructFromScel(&g, &x, alloc_)) return false;
    CvlMediaDestruct(&g);
    return true;
  });
  const long live = CvlTestAllocatorLiveBlocks(alloc_);
  // Whether a format comes out is deliberately not checked, since a failure may cost just a
  // feedback message. What must hold for each k is that the block count returns to live.
  for (long k = 1; k < 200; ++k) {
    CvlTestAllocatorFailAt(alloc_, k);
    CvlScelMedia s;
    if (CvlScelMediaConstructFromGeneric(&s, &m, alloc_)) CvlScelMediaDestruct(&s);
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), live) << k;
  }
  // Switches the failures off again, as the loop leaves the last one set.
  CvlTestAllocatorNoFailure(alloc_);
  CvlScelMediaDestruct(&x);
  CvlMediaDestruct(&m);
}

}  // namespace
