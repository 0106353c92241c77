// SRTP master keys and RTP header extensions between the media model and
// SCEL: through the records, their compact text inside a SCIP session
// initiation and back, and the received texts that must fail.

#include "conference/media/CvlScelTranslation.h"

#include <gtest/gtest.h>

#include <string>

#include "conference/CvlScip.h"
#include "conference/ScipDocuments.h"
#include "conference/media/MediaAllocatorFixture.h"

namespace {

using scipdoc::Written;

// RFC 4648 test bytes: 0, 1, 2, ... and their encodings, worked by hand.
const uint8_t kSalt[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const char kSaltText[] = "AAECAwQFBgcICQoLDA0=";
const char kKeyText[] = "AAECAwQFBgcICQoLDA0ODw==";

std::string Keys(const CvlScelSrtp* srtp) {
  return Written([&](CvlString* out) { return CvlScelSrtpSerialize(srtp, "srtp", nullptr, nullptr, true, out); });
}

class CvlScelTranslationTest : public MediaAllocatorTest {};

TEST_F(CvlScelTranslationTest, KeysCrossAsBase64AndComeBackEqualThroughASessionInitiation) {
  CvlMediaKeyList keys;
  CvlMediaKeyListConstruct(&keys, alloc_);
  CvlMediaKey plain, full;
  ASSERT_NE(CvlMediaKeyConstruct(&plain, kSalt, sizeof kSalt, kKey, sizeof kKey, alloc_), nullptr);
  ASSERT_NE(CvlMediaKeyConstruct(&full, kKey, 3, kSalt, 1, alloc_), nullptr);
  ASSERT_TRUE(CvlMediaKeySetMki(&full, "7", 4));
  CvlMediaKeySetKeyDerivationRate(&full, 30);
  CvlMediaKeySetReplayWindowSize(&full, 64);
  CvlMediaKeySetLifeTime(&full, 1u << 20);
  ASSERT_TRUE(CvlMediaKeyListPushBack(&keys, &plain));
  ASSERT_TRUE(CvlMediaKeyListPushBack(&keys, &full));

  CvlScelSrtp srtp;
  ASSERT_NE(CvlScelSrtpConstructFromGeneric(&srtp, &keys, alloc_), nullptr);
  const std::string text = Keys(&srtp);
  EXPECT_EQ(text, std::string("<srtp><keys><salt>") + kSaltText + "</salt><k>" + kKeyText +
                      "</k></keys><keys><salt>AAEC</salt><k>AA==</k><lt>1048576</lt><mki>7</mki><len>4</len>"
                      "<kdr>30</kdr><rws>64</rws></keys></srtp>");
  CvlScelSrtpDestruct(&srtp);

  const std::string doc = "<commands version=\"1\"><from>f:1</from><command><dialogId><local>1</local></dialogId>"
                          "<sInit><dt>A</dt><caps><con id=\"1\" type=\"audio\" profile=\"AVP\">" + text +
                          "</con></caps></sInit></command></commands>";
  CvlScipCommands* d = CvlScipCommandsParseCStr(doc.c_str(), alloc_);
  ASSERT_NE(d, nullptr);
  const CvlScelCapabilities* caps =
      CvlScipSessionInitiateGetCapabilities(CvlScipCommandGetSessionInitiate(CvlVector_CvlScipCommandAt(&d->command, 0)));
  CvlMediaKeyList back;
  ASSERT_NE(CvlMediaKeyListConstructFromScel(
                &back, CvlScelConnectionGetSrtp(CvlVector_CvlScelConnectionAt(&caps->connections, 0)), alloc_),
            nullptr);
  ASSERT_EQ(CvlMediaKeyListGetSize(&back), 2u);
  EXPECT_TRUE(CvlMediaKeyEqual(CvlMediaKeyListAt(&back, 0), &plain));
  EXPECT_TRUE(CvlMediaKeyEqual(CvlMediaKeyListAt(&back, 1), &full));
  EXPECT_EQ(CvlMediaKeyGetSaltLength(CvlMediaKeyListAt(&back, 0)), 14u);
  EXPECT_EQ(CvlMediaKeyGetKeyLength(CvlMediaKeyListAt(&back, 0)), 16u);
  EXPECT_EQ(CvlMediaKeyGetLifeTime(CvlMediaKeyListAt(&back, 0)), 0u);  // absent
  EXPECT_FALSE(CvlMediaKeyListAt(&back, 0)->hasMki);
  EXPECT_STREQ(CvlMediaKeyGetMkiCStr(CvlMediaKeyListAt(&back, 1)), "7");
  CvlMediaKeyListDestruct(&back);
  CvlScipCommandsDelete(d);

  // No key list at all gives srtp without keys; an empty one, present keys.
  ASSERT_NE(CvlScelSrtpConstructFromGeneric(&srtp, nullptr, alloc_), nullptr);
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

TEST_F(CvlScelTranslationTest, AReceivedKeyThatIsNotBase64FailsItsListWithNothingLeft) {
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
    CvlVector_CvlScelMasterKeyPushBack(&keys, &good);
    CvlVector_CvlScelMasterKeyPushBack(&keys, &bad);
    CvlScelSrtpSetKeys(&srtp, &keys);
    const long live = CvlTestAllocatorLiveBlocks(alloc_);
    CvlMediaKey key;
    EXPECT_EQ(CvlMediaKeyConstructFromScel(&key, &bad, alloc_), nullptr) << c.salt << " " << c.key;
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), live);
    CvlMediaKeyList list;
    EXPECT_EQ(CvlMediaKeyListConstructFromScel(&list, &srtp, alloc_), nullptr) << c.salt << " " << c.key;
    CvlMediaKeyListDestruct(&list);  // the caller's, with the key before the bad one
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), live);
    CvlScelMasterKeyDestruct(&bad);
    CvlScelMasterKeyDestruct(&good);
    CvlVector_CvlScelMasterKeyDestruct(&keys);
    CvlScelSrtpDestruct(&srtp);
  }
}

TEST_F(CvlScelTranslationTest, KeyTranslationFailsCleanlyWhenMemoryRunsOut) {
  CvlMediaKey key;
  ASSERT_NE(CvlMediaKeyConstruct(&key, kSalt, sizeof kSalt, kKey, sizeof kKey, alloc_), nullptr);
  ASSERT_TRUE(CvlMediaKeySetMki(&key, "12", 2));
  ForEveryFailureWithLive("both ways", [&] {
    CvlScelMasterKey x;
    if (!CvlScelMasterKeyConstructFromGeneric(&x, &key, alloc_)) return false;
    CvlMediaKey back;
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
  const struct {
    bool present;
    uint32_t scel;
    uint32_t generic;
  } in[] = {{false, 0, 1}, {true, 0, 0}, {true, 1, 1}, {true, 2, 2}, {true, 3, 3}, {true, 9, 0}};
  for (const auto& c : in) {
    CvlScelRtpExtensionHeader x;
    ASSERT_NE(CvlScelRtpExtensionHeaderConstructCStr(&x, "urn:x:level", 5, alloc_), nullptr);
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

}  // namespace
