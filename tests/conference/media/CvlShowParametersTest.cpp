/*
 * Checks two translations between the generic model and protocol records: the parameters of a show
 * request, and lists of name and version pairs. For the parameters, a word of presence bits
 * decides which values cross, and values without their bit must stay as they were in the target.
 * The list translations append to a target that the caller has already constructed, and answer
 * that target, or null when there is no source list. The last test makes single allocations fail
 * and expects a shorter list, not a failed call.
 */
#include "conference/media/CvlShowParameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "conference/CvlProtocol.h"
#include "conference/media/CvlProtocolIdentityList.h"
#include "kit/KitAllocatorFixture.h"

namespace {

// Every value is set whatever the bits say, so a translation that ignored the bits would send
// values that the expected text does not have. The negative width and minimum height show that
// signs survive.
CvlShowParameters Filled(uint32_t bits) {
  CvlShowParameters g;
  g.presenceBits = bits;
  g.preference = 1;
  g.windowWidth = -640;
  g.windowHeight = 360;
  g.framesPerSec = 30;
  g.pixelRate = 4;
  g.bandwidth = 2048;
  g.minWindowWidth = 320;
  g.minWindowHeight = -180;
  g.minFramesPerSec = 15;
  g.minPixelRate = 2;
  g.minBandwidth = 256;
  g.temporalSpatialTradeoff = 7;
  return g;
}

// The text is copied into s before out is destructed, as the characters belong to out.
std::string Compact(const CvlProtocolShowParameters* p) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  EXPECT_TRUE(CvlProtocolShowParametersSerialize(p, "params", nullptr, nullptr, true, &out));
  std::string s = CvlStringCStr(&out);
  CvlStringDestruct(&out);
  return s;
}

TEST(CvlShowParametersTest, EachBitCarriesItsOwnElementsThereAndBack) {
  struct Row {
    uint32_t bits;
    const char* text;
  };
  // A window size is one bit for two values, so 0x012, with two bits set, gives w, h and bw. All
  // ten bits in 0x3FF give twelve values. The order of the elements is not that of the bits: pref
  // has the lowest bit but follows fps and pr.
  const Row rows[] = {
      {0, "<params></params>"},
      {0x012, "<params><ws><w>-640</w><h>360</h></ws><bw>2048</bw></params>"},
      {0x001, "<params><pref>1</pref></params>"},
      {0x004 | 0x008, "<params><fps>30</fps><pr>4</pr></params>"},
      {0x020 | 0x040, "<params><mws><w>320</w><h>-180</h></mws><mfps>15</mfps></params>"},
      {0x080 | 0x100 | 0x200, "<params><mpr>2</mpr><mbw>256</mbw><tsto>7</tsto></params>"},
      {0x3FF,
       "<params><ws><w>-640</w><h>360</h></ws><fps>30</fps><pr>4</pr><pref>1</pref><bw>2048</bw><mws><w>320</w>"
       "<h>-180</h></mws><mfps>15</mfps><mpr>2</mpr><mbw>256</mbw><tsto>7</tsto></params>"},
  };
  for (const Row& row : rows) {
    const CvlShowParameters g = Filled(row.bits);
    CvlProtocolShowParameters p;
    ASSERT_EQ(CvlProtocolShowParametersConstructFromGeneric(&p, &g, nullptr), &p);
    EXPECT_EQ(Compact(&p), row.text) << std::hex << row.bits;
    CvlShowParameters back = Filled(0);
    // Starting with bits that are all wrong shows that they are replaced, not added to: for row
    // 0x001 the result must be 0x001 and not 0xFFFF.
    back.presenceBits = 0xFFFF;
    EXPECT_EQ(CvlShowParametersConstructFromProtocol(&back, &p), &back);
    EXPECT_EQ(back.presenceBits, row.bits);
    const CvlShowParameters expected = Filled(row.bits);
    // Comparing the whole record also covers the values whose bits are off, which must not have
    // been reset to 0.
    EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0) << std::hex << row.bits;
    CvlProtocolShowParametersDestruct(&p);
  }
}

TEST(CvlShowParametersTest, AnEmptyOrMissingProtocolRecordClearsTheBitsOnly) {
  CvlProtocolShowParameters empty;
  CvlProtocolShowParametersConstruct(&empty, nullptr);
  for (const CvlProtocolShowParameters* p : {static_cast<const CvlProtocolShowParameters*>(&empty),
                                             static_cast<const CvlProtocolShowParameters*>(nullptr)}) {
    // All ten bits start out set, so clearing them is visible. The values are expected to stay, so
    // a reader must look at the bits before using any of them.
    CvlShowParameters g = Filled(0x3FF);
    CvlShowParametersConstructFromProtocol(&g, p);
    CvlShowParameters expected = Filled(0);
    EXPECT_EQ(std::memcmp(&g, &expected, sizeof g), 0);
  }
  CvlProtocolShowParametersDestruct(&empty);
}

// The identity is returned by value and the caller has to destruct it, as the loops below do after
// pushing it.
CvlProtocolIdentity Identity(const char* name, const char* version) {
  CvlProtocolIdentity i;
  EXPECT_NE(CvlProtocolIdentityConstructCStr(&i, name, version, nullptr), nullptr);
  return i;
}

TEST(CvlProtocolIdentityListTest, IdentitiesAppendToPairsInOrderAndBack) {
  CvlVector_CvlStringPair pairs;
  CvlVector_CvlStringPairConstruct(&pairs, nullptr);
  // An entry that is there beforehand shows that the translation appends: Z must still be first
  // afterwards.
  CvlStringPair first;
  CvlStringPairConstruct(&first, "Z", "0", nullptr);
  CvlVector_CvlStringPairPushBack(&pairs, &first);
  CvlStringPairDestruct(&first);

  // A null source answers null and leaves the target alone, so the one pair already in it is still
  // there.
  EXPECT_EQ(CvlStringPairListConstructFromIdentities(&pairs, nullptr), nullptr);
  ASSERT_EQ(CvlVector_CvlStringPairSize(&pairs), 1u);

  CvlVector_CvlProtocolIdentity identities;
  CvlVector_CvlProtocolIdentityConstruct(&identities, nullptr);
  for (auto nv : {std::make_pair("A", "1"), std::make_pair("B", "2")}) {
    CvlProtocolIdentity i = Identity(nv.first, nv.second);
    CvlVector_CvlProtocolIdentityPushBack(&identities, &i);
    CvlProtocolIdentityDestruct(&i);
  }
  EXPECT_EQ(CvlStringPairListConstructFromIdentities(&pairs, &identities), &pairs);
  const char* const expected[][2] = {{"Z", "0"}, {"A", "1"}, {"B", "2"}};
  ASSERT_EQ(CvlVector_CvlStringPairSize(&pairs), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_STREQ(CvlStringPairGetNameCStr(CvlVector_CvlStringPairAt(&pairs, k)), expected[k][0]);
    EXPECT_STREQ(CvlStringPairGetValueCStr(CvlVector_CvlStringPairAt(&pairs, k)), expected[k][1]);
  }

  EXPECT_EQ(CvlProtocolIdentityListConstructFromStringPairs(&identities, nullptr), nullptr);
  ASSERT_EQ(CvlVector_CvlProtocolIdentitySize(&identities), 2u);
  // The identities still hold A and B from above, so the three pairs are added behind them: 2 + 3
  // = 5, and A and B appear twice. Duplicates are not merged.
  EXPECT_EQ(CvlProtocolIdentityListConstructFromStringPairs(&identities, &pairs), &identities);
  const char* const back[][2] = {{"A", "1"}, {"B", "2"}, {"Z", "0"}, {"A", "1"}, {"B", "2"}};
  ASSERT_EQ(CvlVector_CvlProtocolIdentitySize(&identities), 5u);
  for (size_t k = 0; k < 5; ++k) {
    const CvlProtocolIdentity* i = CvlVector_CvlProtocolIdentityAt(&identities, k);
    EXPECT_STREQ(CvlProtocolIdentityGetNameCStr(i), back[k][0]);
    EXPECT_STREQ(CvlProtocolIdentityGetVersionCStr(i), back[k][1]);
  }
  CvlVector_CvlProtocolIdentityDestruct(&identities);
  CvlVector_CvlStringPairDestruct(&pairs);
}

class CvlProtocolIdentityListMemoryTest : public KitAllocatorTest {};

// Out of memory: the entries that could not be made are left out, the
// others kept in order, nothing leaks and the list is still answered.
TEST_F(CvlProtocolIdentityListMemoryTest, EntriesThatCannotBeBuiltAreLeftOut) {
  CvlVector_CvlProtocolIdentity identities;
  // The source list does not use alloc_, so the failures set below hit the building of the pairs
  // and not their input.
  CvlVector_CvlProtocolIdentityConstruct(&identities, nullptr);
  for (auto nv : {std::make_pair("A", "1"), std::make_pair("B", "2"), std::make_pair("C", "3")}) {
    CvlProtocolIdentity i = Identity(nv.first, nv.second);
    CvlVector_CvlProtocolIdentityPushBack(&identities, &i);
    CvlProtocolIdentityDestruct(&i);
  }
  for (long k = 1; k < 100; ++k) {
    CvlVector_CvlStringPair pairs;
    CvlVector_CvlStringPairConstruct(&pairs, alloc_);
    // Set after pairs is constructed, so that the counting of k starts with the translation
    // itself.
    CvlTestAllocatorFailAt(alloc_, k);
    EXPECT_EQ(CvlStringPairListConstructFromIdentities(&pairs, &identities), &pairs);
    const bool failed = CvlTestAllocatorFailures(alloc_) > 0;
    CvlTestAllocatorNoFailure(alloc_);
    // One failed allocation costs exactly one entry, whichever step of building it was hit, so 2
    // of the 3 remain.
    EXPECT_EQ(CvlVector_CvlStringPairSize(&pairs), failed ? 2u : 3u) << k;
    std::string names;
    for (const CvlStringPair* p = pairs.begin; p != pairs.end; ++p) names += CvlStringPairGetNameCStr(p);
    EXPECT_TRUE(names == "ABC" || names == "AB" || names == "AC" || names == "BC") << k << " " << names;
    CvlVector_CvlStringPairDestruct(&pairs);
    // The first k beyond the number of allocations needed fails nothing, and by then every one of
    // them has had its turn; 100 is just an upper bound.
    if (!failed) break;
  }
  CvlVector_CvlProtocolIdentityDestruct(&identities);
}

}  // namespace
