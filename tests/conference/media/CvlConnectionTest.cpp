/*
 * Exercises the connection model from the outside: connections, their components with cipher and
 * authentication records, media keys and header extensions. The objects are plain structs that a
 * test constructs, fills and destructs by hand, on the fixture's allocator unless a null one is
 * passed. Value behaviour comes first: defaults, setters, copies, equality and the reversal of
 * extension directions. Then come runs in which a chosen allocation fails, which check that
 * nothing half stored remains. The last test provokes assertion failures in child processes.
 */
#include "conference/media/CvlConnection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conference/media/CvlAuthentication.h"
#include "conference/media/CvlEncryption.h"
#include "conference/media/CvlMediaKeyList.h"
#include "conference/media/MediaModelBuilders.h"
#include "conference/media/MediaAllocatorFixture.h"

namespace {

using media_test::MakeComponent;
using media_test::MakeKey;
using media_test::MakeTypicalConnection;

class CvlConnectionTest : public MediaAllocatorTest {
 protected:
  // The list is returned by value and the caller destructs it once. Keys are pushed from a local
  // that is destructed right after, so the list must hold its own. EXPECT is used because a fatal
  // gtest assertion cannot stand in a function that returns a value.
  CvlMediaKeyList TwoKeys() {
    CvlMediaKeyList keys;
    CvlMediaKeyListConstruct(&keys, alloc_);
    for (uint8_t seed : {1, 2}) {
      CvlMediaKey k;
      EXPECT_TRUE(MakeKey(&k, seed, alloc_));
      EXPECT_TRUE(CvlMediaKeyListPushBack(&keys, &k));
      CvlMediaKeyDestruct(&k);
    }
    return keys;
  }
};

TEST_F(CvlConnectionTest, ConstructGivesTheStatedDefaults) {
  CvlConnection c;
  ASSERT_NE(CvlConnectionConstruct(&c, 1, CVL_MEDIA_TYPE_VIDEO, CVL_PROFILE_AVPF, alloc_), nullptr);
  EXPECT_EQ(c.id, 1u);
  EXPECT_EQ(c.mediaType, static_cast<uint32_t>(CVL_MEDIA_TYPE_VIDEO));
  // Compared with the bare number, so that a renumbered profile constant shows here.
  EXPECT_EQ(c.profile, 2u);
  EXPECT_STREQ(CvlStringCStr(&c.username), "");
  EXPECT_STREQ(CvlStringCStr(&c.password), "");
  // The texts read as empty either way; these flags tell a name or password that was not given
  // from one given as empty.
  EXPECT_FALSE(c.hasUsername);
  EXPECT_FALSE(c.hasPassword);
  EXPECT_FALSE(c.lite);
  // The one flag in this group that starts as true.
  EXPECT_TRUE(c.extensionHeadersEnabled);
  EXPECT_FALSE(c.useOldAbaFeedback);
  EXPECT_FALSE(c.hasExtensionHeaders);
  EXPECT_FALSE(c.hasFeedbackMessages);
  EXPECT_FALSE(c.hasReceiveMedia);
  // Without keys the getter gives null and not an empty list, so callers have to check before they
  // use it.
  EXPECT_EQ(CvlConnectionGetMediaKeys(&c), nullptr);
  EXPECT_EQ(CvlVector_CvlComponentSize(&c.components), 0u);
  CvlConnectionDestruct(&c);
}

// An empty list that was given differs from no list at all. The three flags carry that difference,
// since the list size is 0 in both cases.
TEST_F(CvlConnectionTest, SettersSetTheirFlagsEvenForEmptyLists) {
  CvlConnection c;
  ASSERT_NE(CvlConnectionConstruct(&c, 1, CVL_MEDIA_TYPE_AUDIO, CVL_PROFILE_AVP, alloc_), nullptr);
  CvlVector_CvlMedia media;
  CvlVector_CvlMediaConstruct(&media, alloc_);
  CvlVector_CvlFeedbackMessage feedback;
  CvlVector_CvlFeedbackMessageConstruct(&feedback, alloc_);
  CvlVector_CvlRtpExtensionHeader headers;
  CvlVector_CvlRtpExtensionHeaderConstruct(&headers, alloc_);
  EXPECT_TRUE(CvlConnectionSetMedia(&c, &media));
  EXPECT_TRUE(CvlConnectionSetFeedbackMessages(&c, &feedback));
  EXPECT_TRUE(CvlConnectionSetExtensionHeaders(&c, &headers));
  EXPECT_TRUE(c.hasReceiveMedia);
  EXPECT_TRUE(c.hasFeedbackMessages);
  EXPECT_TRUE(c.hasExtensionHeaders);
  EXPECT_EQ(CvlVector_CvlMediaSize(&c.receiveMedia), 0u);
  CvlVector_CvlMediaDestruct(&media);
  CvlVector_CvlFeedbackMessageDestruct(&feedback);
  CvlVector_CvlRtpExtensionHeaderDestruct(&headers);
  CvlConnectionDestruct(&c);
}

// Ids need not be unique. With the ids 0, 1, 1 a search for 1 gives the entry at index 1 and not
// the one at index 2, and an unknown id gives null.
TEST_F(CvlConnectionTest, FindComponentTakesTheFirstWithTheId) {
  CvlConnection c;
  ASSERT_NE(CvlConnectionConstruct(&c, 1, CVL_MEDIA_TYPE_VIDEO, CVL_PROFILE_AVPF, alloc_), nullptr);
  for (uint32_t id : {0u, 1u, 1u}) {
    CvlComponent component;
    ASSERT_TRUE(MakeComponent(&component, id, static_cast<int>(id) + 1, 5000, alloc_));
    ASSERT_TRUE(CvlConnectionAddComponent(&c, &component));
    CvlComponentDestruct(&component);
  }
  EXPECT_EQ(CvlConnectionFindComponent(&c, 0), c.components.begin);
  EXPECT_EQ(CvlConnectionFindComponent(&c, 1), c.components.begin + 1);
  EXPECT_EQ(CvlConnectionFindComponent(&c, 2), nullptr);
  EXPECT_TRUE(CvlConnectionClearComponents(&c));
  EXPECT_EQ(CvlConnectionFindComponent(&c, 0), nullptr);
  CvlConnectionDestruct(&c);
}

// A second call updates the existing record in place, so a pointer to the record taken before it
// still points to the current settings.
TEST_F(CvlConnectionTest, EncryptionSetTwiceKeepsItsModeAndTakesTheNewLength) {
  CvlComponent c;
  ASSERT_NE(CvlComponentConstruct(&c, CVL_COMPONENT_RTP, nullptr, alloc_), nullptr);
  EXPECT_EQ(CvlComponentGetEncryptionMethodCStr(&c), nullptr);
  EXPECT_EQ(CvlComponentGetEncryptionKeyLength(&c), 0u);
  ASSERT_TRUE(CvlComponentSetEncryption(&c, "AES", "CM", 128));
  EXPECT_EQ(CvlComponentGetEncryptionKeyLength(&c), 128u);
  EXPECT_STREQ(CvlComponentGetEncryptionModeCStr(&c), "CM");
  const CvlEncryption* first = CvlComponentGetEncryptionConst(&c);
  // A null mode means that the mode stays as it is, not that it is cleared: CM survives while the
  // length goes from 128 to 256.
  ASSERT_TRUE(CvlComponentSetEncryption(&c, "AES", nullptr, 256));
  EXPECT_EQ(CvlComponentGetEncryptionConst(&c), first) << "the record is reused";
  EXPECT_EQ(CvlComponentGetEncryptionKeyLength(&c), 256u);
  EXPECT_STREQ(CvlComponentGetEncryptionModeCStr(&c), "CM");
  EXPECT_STREQ(CvlComponentGetEncryptionMethodCStr(&c), "AES");
  CvlComponentDestruct(&c);
}

// A mode that was not set reads as an empty text for authentication but as null for the cipher.
// Without an authentication record that getter gives null too, so its callers have three cases to
// tell apart.
TEST_F(CvlConnectionTest, ModeGettersDifferBetweenCipherAndAuthentication) {
  CvlComponent c;
  ASSERT_NE(CvlComponentConstruct(&c, CVL_COMPONENT_RTCP, nullptr, alloc_), nullptr);
  EXPECT_EQ(CvlComponentGetAuthenticationModeCStr(&c), nullptr) << "no authentication yet";
  ASSERT_TRUE(CvlComponentSetAuthentication(&c, "SHA-1", nullptr, 160, 80));
  ASSERT_TRUE(CvlComponentSetEncryption(&c, "AES", nullptr, 128));
  EXPECT_STREQ(CvlComponentGetAuthenticationModeCStr(&c), "");
  // The empty text alone does not say whether a mode was set; this flag does.
  EXPECT_FALSE(CvlComponentGetAuthenticationConst(&c)->hasMode);
  EXPECT_EQ(CvlComponentGetEncryptionModeCStr(&c), nullptr);
  EXPECT_EQ(CvlComponentGetEncryptionMode(&c), nullptr);
  EXPECT_EQ(CvlComponentGetAuthenticationKeyLength(&c), 160u);
  EXPECT_EQ(CvlComponentGetAuthenticationTagLength(&c), 80u);
  // Setting authentication again with a mode fills it in and turns the flag on, and the tag length
  // goes from 80 to 32.
  ASSERT_TRUE(CvlComponentSetAuthentication(&c, "SHA-1", "HMAC", 160, 32));
  EXPECT_STREQ(CvlComponentGetAuthenticationModeCStr(&c), "HMAC");
  EXPECT_TRUE(CvlComponentGetAuthenticationConst(&c)->hasMode);
  EXPECT_EQ(CvlComponentGetAuthenticationTagLength(&c), 32u);
  CvlComponentDestruct(&c);
}

TEST_F(CvlConnectionTest, SettersFromStringsStoreTheirTexts) {
  CvlComponent c;
  ASSERT_NE(CvlComponentConstruct(&c, 0, nullptr, alloc_), nullptr);
  CvlString method, mode;
  CvlStringConstructCStr(&method, "AES", alloc_);
  CvlStringConstructCStr(&mode, "F8", alloc_);
  ASSERT_TRUE(CvlComponentSetEncryptionFromStrings(&c, &method, &mode, 128));
  // The mode may be null in this variant too, and one method string can serve both setters.
  ASSERT_TRUE(CvlComponentSetAuthenticationFromStrings(&c, &method, nullptr, 1, 2));
  EXPECT_STREQ(CvlComponentGetEncryptionModeCStr(&c), "F8");
  EXPECT_STREQ(CvlComponentGetAuthenticationMethodCStr(&c), "AES");
  CvlStringDestruct(&method);
  CvlStringDestruct(&mode);
  CvlComponentDestruct(&c);
}

// Copies from both kinds of source into one variable, which is destructed in between because a
// copy constructor expects raw storage. Assign then works on the live object and has to deal with
// what it already holds.
TEST_F(CvlConnectionTest, CopyCarriesKeysOnlyWhenTheSourceHasThem) {
  CvlConnection keyless, keyed;
  ASSERT_NE(CvlConnectionConstruct(&keyless, 2, CVL_MEDIA_TYPE_AUDIO, CVL_PROFILE_AVPF, alloc_), nullptr);
  ASSERT_TRUE(MakeTypicalConnection(&keyed, alloc_));

  CvlConnection copy;
  ASSERT_NE(CvlConnectionConstructCopy(&copy, &keyless), nullptr);
  EXPECT_EQ(CvlConnectionGetMediaKeys(&copy), nullptr);
  CvlConnectionDestruct(&copy);

  ASSERT_NE(CvlConnectionConstructCopy(&copy, &keyed), nullptr);
  ASSERT_NE(CvlConnectionGetMediaKeys(&copy), nullptr);
  EXPECT_NE(CvlConnectionGetMediaKeys(&copy), CvlConnectionGetMediaKeys(&keyed)) << "a list of its own";
  EXPECT_TRUE(CvlVector_CvlMediaKeyEqual(&CvlConnectionGetMediaKeys(&copy)->keys,
                                         &CvlConnectionGetMediaKeys(&keyed)->keys));
  EXPECT_EQ(CvlMediaKeyListGetSize(CvlConnectionGetMediaKeys(&copy)), 2u);
  EXPECT_STREQ(CvlStringCStr(&copy.password), "asd88fgpdd777uzjYhagZg");
  EXPECT_EQ(CvlVector_CvlComponentSize(&copy.components), 2u);
  EXPECT_EQ(CvlComponentGetEncryptionKeyLength(copy.components.begin), 128u);
  // The cipher record is duplicated as well. If both components shared it, destructing the two
  // connections would release it twice.
  EXPECT_NE(copy.components.begin->encryption, keyed.components.begin->encryption);
  EXPECT_EQ(CvlVector_CvlMediaSize(&copy.receiveMedia), 10u);
  EXPECT_EQ(CvlVector_CvlRtpExtensionHeaderSize(&copy.extensionHeaders), 3u);

  // Assign from a keyless connection drops the keys; the other way gives them.
  ASSERT_NE(CvlConnectionAssign(&copy, &keyless), nullptr);
  // Assign replaces the whole content: the keys go, the id becomes 2 and the two components are
  // gone, since the source has none.
  EXPECT_EQ(CvlConnectionGetMediaKeys(&copy), nullptr);
  EXPECT_EQ(copy.id, 2u);
  EXPECT_EQ(CvlVector_CvlComponentSize(&copy.components), 0u);
  ASSERT_NE(CvlConnectionAssign(&copy, &keyed), nullptr);
  ASSERT_NE(CvlConnectionGetMediaKeys(&copy), nullptr);
  // Assigning the same source again must replace the keys and not append them, so the size stays
  // at 2 instead of growing to 4.
  ASSERT_NE(CvlConnectionAssign(&copy, &keyed), nullptr) << "both with keys";
  EXPECT_EQ(CvlMediaKeyListGetSize(CvlConnectionGetMediaKeys(&copy)), 2u);
  CvlConnectionDestruct(&copy);
  CvlConnectionDestruct(&keyless);
  CvlConnectionDestruct(&keyed);
}

// The rows vary the second key against a fixed first one with MKI 1 and the bytes 9, 8, 7, 6.
// Another MKI and a life time of 100 leave them equal. The five-byte key differs just by a
// trailing zero, so a comparison of the first four bytes alone would wrongly match it.
TEST_F(CvlConnectionTest, KeyEqualityComparesSaltAndKeyOnly) {
  const uint8_t salt[] = {1, 2, 3};
  const uint8_t key[] = {9, 8, 7, 6};
  const uint8_t other[] = {9, 8, 7, 5};
  const uint8_t longer[] = {9, 8, 7, 6, 0};
  struct Row {
    const char* what;
    const uint8_t* key;
    uint32_t keyLength;
    const char* mki;
    uint32_t lifeTime;
    bool equal;
  } rows[] = {
      {"same bytes, other MKI and numbers", key, 4, "2", 100, true},
      {"another key", other, 4, nullptr, 0, false},
      {"a longer key with a trailing NUL", longer, 5, nullptr, 0, false},
  };
  for (const Row& row : rows) {
    CvlMediaKey a, b;
    ASSERT_NE(CvlMediaKeyConstruct(&a, salt, 3, key, 4, alloc_), nullptr);
    ASSERT_NE(CvlMediaKeyConstruct(&b, salt, 3, row.key, row.keyLength, alloc_), nullptr);
    ASSERT_TRUE(CvlMediaKeySetMki(&a, "1", 1));
    if (row.mki) { ASSERT_TRUE(CvlMediaKeySetMki(&b, row.mki, 1)); }
    CvlMediaKeySetLifeTime(&b, row.lifeTime);
    EXPECT_EQ(CvlMediaKeyEqual(&a, &b), row.equal) << row.what;
    CvlMediaKeyList la, lb;
    CvlMediaKeyListConstruct(&la, alloc_);
    CvlMediaKeyListConstruct(&lb, alloc_);
    ASSERT_TRUE(CvlMediaKeyListPushBack(&la, &a));
    ASSERT_TRUE(CvlMediaKeyListPushBack(&lb, &b));
    // List equality has to follow key equality, so the same expectation is applied to two lists
    // with one key in each.
    EXPECT_EQ(CvlVector_CvlMediaKeyEqual(&la.keys, &lb.keys), row.equal) << row.what;
    CvlMediaKeyListDestruct(&la);
    CvlMediaKeyListDestruct(&lb);
    CvlMediaKeyDestruct(&a);
    CvlMediaKeyDestruct(&b);
  }
}

TEST_F(CvlConnectionTest, KeyAccessorsAndDefaults) {
  CvlMediaKey k;
  ASSERT_TRUE(MakeKey(&k, 4, alloc_));
  EXPECT_EQ(CvlMediaKeyGetSaltLength(&k), 14u);
  EXPECT_EQ(CvlMediaKeyGetKeyLength(&k), 16u);
  EXPECT_EQ(CvlMediaKeyGetSalt(&k)[0], 4);
  // The expected byte is 27, written as the first key byte 12 for seed 4 plus the index 15.
  EXPECT_EQ(CvlMediaKeyGetKey(&k)[15], 12 + 15);
  EXPECT_EQ(CvlMediaKeyGetMki(&k), nullptr);
  EXPECT_EQ(CvlMediaKeyGetMkiCStr(&k), nullptr);
  EXPECT_EQ(CvlMediaKeyGetMkiLength(&k), 0u);
  EXPECT_EQ(CvlMediaKeyGetKeyDerivationRate(&k), 0u);
  EXPECT_EQ(CvlMediaKeyGetReplayWindowSize(&k), 0u);
  EXPECT_EQ(CvlMediaKeyGetLifeTime(&k), 0u);
  // The MKI length is stored as given and not measured from the text: the text has one character,
  // the length reads back as 4.
  EXPECT_TRUE(CvlMediaKeySetMki(&k, "7", 4));
  EXPECT_STREQ(CvlMediaKeyGetMkiCStr(&k), "7");
  EXPECT_EQ(CvlMediaKeyGetMkiLength(&k), 4u);
  EXPECT_TRUE(CvlMediaKeySetKeyDerivationRate(&k, 24));
  EXPECT_TRUE(CvlMediaKeySetReplayWindowSize(&k, 64));
  // This value has the top bit of 32 set, so it would turn negative if it passed through a signed
  // field on its way into the copy.
  EXPECT_TRUE(CvlMediaKeySetLifeTime(&k, 1u << 31));
  const uint8_t shorter[] = {5, 5};
  // A shorter key replaces the old one completely, and the length drops from 16 to 2.
  ASSERT_TRUE(CvlMediaKeySetKey(&k, shorter, 2));
  EXPECT_EQ(CvlMediaKeyGetKeyLength(&k), 2u);
  CvlMediaKey copy;
  ASSERT_NE(CvlMediaKeyConstructCopy(&copy, &k), nullptr);
  EXPECT_EQ(CvlMediaKeyGetKeyDerivationRate(&copy), 24u);
  EXPECT_EQ(CvlMediaKeyGetReplayWindowSize(&copy), 64u);
  EXPECT_EQ(CvlMediaKeyGetLifeTime(&copy), 1u << 31);
  EXPECT_STREQ(CvlMediaKeyGetMkiCStr(&copy), "7");
  EXPECT_TRUE(CvlMediaKeyEqual(&copy, &k));
  CvlMediaKeyDestruct(&copy);
  CvlMediaKeyDestruct(&k);
  // The struct itself is a local, so its fields can still be read after the destruct, which has to
  // leave the length at 0 and the MKI flag off.
  EXPECT_EQ(k.keyLength, 0u);
  EXPECT_FALSE(k.hasMki);
}

// Pins down which parts list equality looks at. Two equal lists serve as the baseline, and the
// changes below are made on copies of them: first the same change on both sides, then a change on
// one side.
TEST_F(CvlConnectionTest, ConnectionListsIgnoreKeysAndNeverMatchFeedbackOrExtensions) {
  CvlConnection a, b;
  ASSERT_TRUE(MakeTypicalConnection(&a, alloc_));
  ASSERT_TRUE(MakeTypicalConnection(&b, alloc_));
  // The typical connection carries header extensions; without them and with
  // different keys the two are equal.
  CvlVector_CvlRtpExtensionHeaderClear(&a.extensionHeaders);
  // Both sides have to lose their extensions, because a connection that carries one does not
  // compare equal even to its twin, as the rows below show.
  CvlVector_CvlRtpExtensionHeaderClear(&b.extensionHeaders);
  CvlMediaKeyList other;
  CvlMediaKeyListConstruct(&other, alloc_);
  // The second connection now has an empty key list and the first still has its two keys, so the
  // equality below holds in spite of different keys.
  ASSERT_NE(CvlConnectionSetMediaKeys(&b, &other), nullptr);
  CvlMediaKeyListDestruct(&other);

  CvlVector_CvlConnection la, lb;
  CvlVector_CvlConnectionConstruct(&la, alloc_);
  CvlVector_CvlConnectionConstruct(&lb, alloc_);
  ASSERT_TRUE(CvlVector_CvlConnectionPushBack(&la, &a));
  ASSERT_TRUE(CvlVector_CvlConnectionPushBack(&lb, &b));
  EXPECT_TRUE(CvlVector_CvlConnectionEqual(&la, &lb)) << "keys take no part";

  // Both sides get the same entry and still have to compare as different. A caller that looks for
  // changes with this comparison will therefore see one whenever such entries are present.
  struct Row {
    const char* what;
    std::function<void(CvlConnection*)> change;
  } rows[] = {
      {"a feedback message on both",
       [&](CvlConnection* c) {
         CvlFeedbackMessage f;
         ASSERT_NE(CvlFeedbackMessageConstructCStr(&f, "nack", alloc_), nullptr);
         ASSERT_TRUE(CvlVector_CvlFeedbackMessagePushBack(&c->feedbackMessages, &f));
         CvlFeedbackMessageDestruct(&f);
       }},
      {"a header extension on both",
       [&](CvlConnection* c) {
         CvlRtpExtensionHeader h;
         ASSERT_NE(CvlRtpExtensionHeaderConstructCStr(&h, "urn:x", 1, alloc_), nullptr);
         ASSERT_TRUE(CvlVector_CvlRtpExtensionHeaderPushBack(&c->extensionHeaders, &h));
         CvlRtpExtensionHeaderDestruct(&h);
       }},
  };
  for (const Row& row : rows) {
    CvlVector_CvlConnection ca, cb;
    ASSERT_NE(CvlVector_CvlConnectionConstructCopy(&ca, &la), nullptr);
    ASSERT_NE(CvlVector_CvlConnectionConstructCopy(&cb, &lb), nullptr);
    row.change(ca.begin);
    row.change(cb.begin);
    EXPECT_FALSE(CvlVector_CvlConnectionEqual(&ca, &cb)) << row.what;
    CvlVector_CvlConnectionDestruct(&ca);
    CvlVector_CvlConnectionDestruct(&cb);
  }

  // These changes are made on one side and compared with the untouched list, so a field the
  // comparison left out would show as a failed row.
  struct Differ {
    const char* what;
    std::function<void(CvlConnection*)> change;
  } differs[] = {
      {"lite", [](CvlConnection* c) { c->lite = true; }},
      {"password", [](CvlConnection* c) { CvlStringAssignCStr(&c->password, "other"); }},
      {"a flag", [](CvlConnection* c) { c->useOldAbaFeedback = true; }},
      {"a format's channels", [](CvlConnection* c) { c->receiveMedia.begin->channels = 2; }},
      {"a component's id", [](CvlConnection* c) { c->components.begin->id = 7; }},
      {"a candidate's port",
       [](CvlConnection* c) {
         // Changes nothing but the port of an IPv4 address. The port field is kept in network byte
         // order, hence htons.
         reinterpret_cast<sockaddr_in*>(&c->components.begin->addresses.begin->address)->sin_port = htons(9);
       }},
  };
  for (const Differ& row : differs) {
    CvlVector_CvlConnection ca;
    ASSERT_NE(CvlVector_CvlConnectionConstructCopy(&ca, &la), nullptr);
    row.change(ca.begin);
    EXPECT_FALSE(CvlVector_CvlConnectionEqual(&ca, &lb)) << row.what;
    CvlVector_CvlConnectionDestruct(&ca);
  }
  // A component's SRTP settings take no part.
  ASSERT_TRUE(CvlComponentSetEncryption(la.begin->components.begin, "NULL", nullptr, 0));
  EXPECT_TRUE(CvlVector_CvlConnectionEqual(&la, &lb));

  CvlVector_CvlConnectionDestruct(&la);
  CvlVector_CvlConnectionDestruct(&lb);
  CvlConnectionDestruct(&a);
  CvlConnectionDestruct(&b);
}

// RFC 8285's offer/answer: an extension offered recvonly is answered
// sendonly and one offered sendonly is answered recvonly; sendrecv and
// inactive stay.
TEST_F(CvlConnectionTest, ReverseAnswersTheAcceptedExtensionsWithTurnedDirections) {
  struct Entry {
    const char* uri;
    uint32_t id;
    uint32_t direction;
  };
  // Constructs the list it fills, so it must be given raw storage and the caller destructs the
  // result.
  auto build = [&](CvlVector_CvlRtpExtensionHeader* list, const std::vector<Entry>& entries) {
    CvlVector_CvlRtpExtensionHeaderConstruct(list, alloc_);
    for (const Entry& e : entries) {
      CvlRtpExtensionHeader h;
      ASSERT_NE(CvlRtpExtensionHeaderConstructCStr(&h, e.uri, e.id, alloc_), nullptr);
      // A new extension starts as inactive, so the direction has to be set after construction.
      EXPECT_EQ(CvlRtpExtensionHeaderGetDirection(&h), static_cast<uint32_t>(CVL_RTP_EXTENSION_INACTIVE));
      CvlRtpExtensionHeaderSetDirection(&h, e.direction);
      ASSERT_TRUE(CvlVector_CvlRtpExtensionHeaderPushBack(list, &h));
      CvlRtpExtensionHeaderDestruct(&h);
    }
  };
  // In the first row uri-a matches URI-A although the case differs, and the answer keeps the
  // offered spelling, id 1 and order; the accepted id 9 and direction 0 are ignored. URI-B was not
  // accepted and drops out. The second row shows that a direction outside the known ones, 17,
  // passes unchanged. With nothing accepted the answer is empty, and an empty URI matches an empty
  // URI.
  struct Row {
    std::vector<Entry> offered;
    std::vector<Entry> accepted;
    std::vector<Entry> answer;
  } rows[] = {
      {{{"URI-A", 1, CVL_RTP_EXTENSION_RECVONLY},
        {"URI-B", 2, CVL_RTP_EXTENSION_SENDRECV},
        {"URI-C", 3, CVL_RTP_EXTENSION_SENDONLY}},
       {{"uri-a", 9, 0}, {"URI-C", 9, 0}},
       {{"URI-A", 1, CVL_RTP_EXTENSION_SENDONLY}, {"URI-C", 3, CVL_RTP_EXTENSION_RECVONLY}}},
      {{{"x", 1, CVL_RTP_EXTENSION_SENDRECV}, {"y", 2, CVL_RTP_EXTENSION_INACTIVE}, {"z", 3, 17}},
       {{"X", 0, 0}, {"Y", 0, 0}, {"Z", 0, 0}},
       {{"x", 1, CVL_RTP_EXTENSION_SENDRECV}, {"y", 2, CVL_RTP_EXTENSION_INACTIVE}, {"z", 3, 17}}},
      {{{"a", 1, 2}, {"b", 2, 2}}, {}, {}},
      {{{"", 1, 2}}, {{"", 5, 0}}, {{"", 1, 3}}},
  };
  for (const Row& row : rows) {
    CvlVector_CvlRtpExtensionHeader offered, accepted;
    build(&offered, row.offered);
    build(&accepted, row.accepted);
    // The offered list is turned into the answer in place, so the results are read from it below.
    CvlRtpExtensionHeaderListReverse(&offered, &accepted);
    // Fatal, because the loop indexes the list by the expected size.
    ASSERT_EQ(CvlVector_CvlRtpExtensionHeaderSize(&offered), row.answer.size());
    for (size_t i = 0; i < row.answer.size(); ++i) {
      EXPECT_STREQ(CvlRtpExtensionHeaderGetUriCStr(offered.begin + i), row.answer[i].uri);
      EXPECT_EQ(offered.begin[i].id, row.answer[i].id);
      EXPECT_EQ(offered.begin[i].direction, row.answer[i].direction);
    }
    CvlVector_CvlRtpExtensionHeaderDestruct(&offered);
    CvlVector_CvlRtpExtensionHeaderDestruct(&accepted);
  }
}

// A failed copy of the keys leaves no keys, never a partial or stale list.
TEST_F(CvlConnectionTest, SettingKeysThatCannotBeStoredReportsFailureAndLeavesNone) {
  CvlMediaKeyList keys = TwoKeys();
  for (bool hadKeys : {false, true}) {
    SCOPED_TRACE(hadKeys ? "replacing keys" : "first keys");
    // The number k picks the allocation that fails. It rises until a run gets through without a
    // failure, which ends the loop; 50 is just an upper bound.
    for (long k = 1; k < 50; ++k) {
      CvlConnection c;
      ASSERT_NE(CvlConnectionConstruct(&c, 1, CVL_MEDIA_TYPE_VIDEO, CVL_PROFILE_AVPF, alloc_), nullptr);
      // In the second round the connection already has a key with another seed. A failed
      // replacement must not leave that old key behind either.
      if (hadKeys) {
        CvlMediaKeyList one;
        CvlMediaKeyListConstruct(&one, alloc_);
        CvlMediaKey key;
        ASSERT_TRUE(MakeKey(&key, 40, alloc_));
        ASSERT_TRUE(CvlMediaKeyListPushBack(&one, &key));
        CvlMediaKeyDestruct(&key);
        ASSERT_NE(CvlConnectionSetMediaKeys(&c, &one), nullptr);
        CvlMediaKeyListDestruct(&one);
      }
      // Armed after the setup, so that the count covers the allocations of the setter alone.
      CvlTestAllocatorFailAt(alloc_, k);
      const CvlMediaKeyList* stored = CvlConnectionSetMediaKeys(&c, &keys);
      const bool failed = CvlTestAllocatorFailures(alloc_) > 0;
      // Switched off before the checks and the destruct, so that these run under normal
      // conditions.
      CvlTestAllocatorNoFailure(alloc_);
      if (failed) {
        EXPECT_EQ(stored, nullptr) << "allocation " << k;
        EXPECT_EQ(CvlConnectionGetMediaKeys(&c), nullptr) << "allocation " << k;
      } else {
        // On success the setter returns the list it was given and not the connection's own. The
        // result serves as a success sign; the stored keys come from the getter.
        EXPECT_EQ(stored, &keys);
        ASSERT_NE(CvlConnectionGetMediaKeys(&c), nullptr);
        EXPECT_TRUE(CvlVector_CvlMediaKeyEqual(&CvlConnectionGetMediaKeys(&c)->keys, &keys.keys));
      }
      CvlConnectionDestruct(&c);
      if (!failed) break;
    }
  }
  CvlMediaKeyListDestruct(&keys);
}

// Every step here builds, stores and releases, and returns whether it all went through. A step
// must release what it built on its failure paths too, since the sample connection and the
// allocator are shared by the steps that follow.
TEST_F(CvlConnectionTest, EveryStoringStepFailsCleanlyWhenMemoryRunsOut) {
  CvlConnection typical;
  ASSERT_TRUE(MakeTypicalConnection(&typical, alloc_));
  // Both pointers lead into the sample connection, which must stay unchanged and alive until the
  // last step is done.
  const CvlComponent* component = typical.components.begin;
  const CvlMediaKey* key = CvlMediaKeyListAt(typical.mediaKeys, 0);

  ForEveryFailureWithLive("typical connection", [&] {
    CvlConnection c;
    // After a failed constructor the object is not destructed, here and in the steps below. A
    // constructor therefore has to give back by itself whatever it had taken before the failure.
    if (!MakeTypicalConnection(&c, alloc_)) return false;
    CvlConnectionDestruct(&c);
    return true;
  });
  ForEveryFailureWithLive("connection copy", [&] {
    CvlConnection c;
    if (!CvlConnectionConstructCopy(&c, &typical)) return false;
    CvlConnectionDestruct(&c);
    return true;
  });
  for (bool fromKeyed : {false, true}) {
    ForEveryFailureWithLive(fromKeyed ? "assign over a keyed connection" : "assign over a fresh one", [&] {
      CvlConnection c;
      // The target is set up with a null allocator instead of the fixture's, which keeps the setup
      // apart from the allocations under test.
      CvlConnectionConstruct(&c, 5, CVL_MEDIA_TYPE_TEXT, CVL_PROFILE_AVP, nullptr);
      // One round assigns over a connection that has keys to replace, the other over one that has
      // none.
      if (fromKeyed) {
        CvlMediaKeyList one;
        CvlMediaKeyListConstruct(&one, nullptr);
        CvlMediaKey k;
        MakeKey(&k, 9, nullptr);
        CvlMediaKeyListPushBack(&one, &k);
        CvlMediaKeyDestruct(&k);
        CvlConnectionSetMediaKeys(&c, &one);
        CvlMediaKeyListDestruct(&one);
      }
      const bool ok = CvlConnectionAssign(&c, &typical) != nullptr;
      CvlConnectionDestruct(&c);
      return ok;
    });
  }
  ForEveryFailureWithLive("list setters", [&] {
    CvlConnection c;
    CvlConnectionConstruct(&c, 5, CVL_MEDIA_TYPE_VIDEO, CVL_PROFILE_AVPF, alloc_);
    CvlMediaKeyList keys;
    CvlMediaKeyListConstruct(&keys, alloc_);
    // The chain stops at the first failure and leaves the connection filled up to that point. The
    // first component is looked up only after the add has succeeded, because adding may move the
    // array.
    bool ok = CvlConnectionSetComponents(&c, &typical.components) &&
              CvlConnectionAddComponent(&c, component) && CvlConnectionSetMedia(&c, &typical.receiveMedia) &&
              CvlConnectionSetFeedbackMessages(&c, &typical.receiveMedia.begin->feedbackMessages) &&
              CvlConnectionSetExtensionHeaders(&c, &typical.extensionHeaders) &&
              CvlComponentSetAddresses(c.components.begin, &component->addresses) &&
              CvlMediaKeyListPushBack(&keys, key) && CvlConnectionSetMediaKeys(&c, &keys);
    // A flag is set only with its whole list.
    if (!ok) {
      // Written as implications: a flag that is off passes whatever the list holds. The sizes 10,
      // 1 and 3 are those of the source lists, so a partly copied list with its flag on would
      // fail.
      EXPECT_TRUE(!c.hasReceiveMedia || CvlVector_CvlMediaSize(&c.receiveMedia) == 10);
      EXPECT_TRUE(!c.hasFeedbackMessages || CvlVector_CvlFeedbackMessageSize(&c.feedbackMessages) == 1);
      EXPECT_TRUE(!c.hasExtensionHeaders || CvlVector_CvlRtpExtensionHeaderSize(&c.extensionHeaders) == 3);
    }
    CvlMediaKeyListDestruct(&keys);
    CvlConnectionDestruct(&c);
    return ok;
  });
  ForEveryFailureWithLive("component copy", [&] {
    CvlComponent c;
    if (!CvlComponentConstructCopy(&c, component)) return false;
    CvlComponentDestruct(&c);
    return true;
  });
  ForEveryFailureWithLive("component assign", [&] {
    CvlComponent c;
    CvlComponentConstruct(&c, 1, nullptr, nullptr);
    // Gives the target an authentication record beforehand, so the assign has to deal with an
    // existing one.
    CvlComponentSetAuthentication(&c, "x", "y", 1, 1);
    const bool ok = CvlComponentAssign(&c, component) != nullptr;
    CvlComponentDestruct(&c);
    return ok;
  });
  ForEveryFailureWithLive("component construct with addresses", [&] {
    CvlComponent c;
    if (!CvlComponentConstruct(&c, 1, &component->addresses, alloc_)) return false;
    CvlComponentDestruct(&c);
    return true;
  });
  ForEveryFailureWithLive("set encryption and authentication", [&] {
    CvlComponent c;
    CvlComponentConstruct(&c, 1, nullptr, alloc_);
    const bool ok = CvlComponentSetEncryption(&c, "AES", "CM", 128) &&
                    CvlComponentSetAuthentication(&c, "SHA-1", "HMAC", 160, 80);
    CvlComponentDestruct(&c);
    return ok;
  });
  ForEveryFailureWithLive("key copy and assign", [&] {
    CvlMediaKey k;
    if (!CvlMediaKeyConstructCopy(&k, key)) return false;
    CvlMediaKey other;
    if (!MakeKey(&other, 3, alloc_)) {
      // The first key is already built when the second one fails, so it has to be released before
      // leaving.
      CvlMediaKeyDestruct(&k);
      return false;
    }
    const bool ok = CvlMediaKeyAssign(&other, &k) && CvlMediaKeySetMki(&other, "3", 1) &&
                    CvlMediaKeySetSalt(&other, "s", 1) && CvlMediaKeySetKey(&other, "k", 1);
    CvlMediaKeyDestruct(&k);
    CvlMediaKeyDestruct(&other);
    return ok;
  });
  ForEveryFailureWithLive("key list copy and assign", [&] {
    CvlMediaKeyList l, m;
    if (!CvlMediaKeyListConstructCopy(&l, typical.mediaKeys)) return false;
    CvlMediaKeyListConstruct(&m, alloc_);
    // The target was constructed empty before this, so it can be destructed whether or not the
    // assign succeeds.
    const bool ok = CvlMediaKeyListAssign(&m, &l) != nullptr;
    CvlMediaKeyListDestruct(&l);
    CvlMediaKeyListDestruct(&m);
    return ok;
  });
  ForEveryFailureWithLive("encryption and authentication records", [&] {
    CvlEncryption e, e2;
    CvlAuthentication a, a2;
    if (!CvlEncryptionConstructCStr(&e, "AES", alloc_)) return false;
    bool ok = CvlEncryptionSetModeCStr(&e, "CM") && CvlEncryptionConstructCopy(&e2, &e);
    // The second record exists only if its copy constructor succeeded, so both its assign and its
    // destruct stay inside this branch.
    if (ok) {
      ok = CvlEncryptionAssign(&e2, &e) != nullptr;
      CvlEncryptionDestruct(&e2);
    }
    CvlEncryptionDestruct(&e);
    // A failure in the cipher half leaves before the authentication record is constructed, so
    // there is nothing of it to release.
    if (!ok || !CvlAuthenticationConstructCStr(&a, "SHA-1", alloc_)) return false;
    ok = CvlAuthenticationSetModeCStr(&a, "HMAC") && CvlAuthenticationConstructCopy(&a2, &a);
    if (ok) {
      ok = CvlAuthenticationAssign(&a2, &a) != nullptr;
      CvlAuthenticationDestruct(&a2);
    }
    CvlAuthenticationDestruct(&a);
    return ok;
  });
  ForEveryFailureWithLive("header copy", [&] {
    CvlVector_CvlRtpExtensionHeader l;
    if (!CvlVector_CvlRtpExtensionHeaderConstructCopy(&l, &typical.extensionHeaders)) return false;
    CvlVector_CvlRtpExtensionHeaderDestruct(&l);
    return true;
  });
  CvlConnectionDestruct(&typical);
}

// The SRTP settings a failed setter created are dropped again: the
// component holds either the whole setting or none.
TEST_F(CvlConnectionTest, AFailedSetterLeavesNoHalfBuiltSetting) {
  // Lets the first, second and third allocation fail in turn. If the setter needs fewer than k
  // allocations nothing fails, and the comparison below then expects success.
  for (long k = 1; k <= 3; ++k) {
    CvlComponent c;
    ASSERT_NE(CvlComponentConstruct(&c, 0, nullptr, alloc_), nullptr);
    CvlTestAllocatorFailAt(alloc_, k);
    const bool ok = CvlComponentSetEncryption(&c, "AES", "CM", 128);
    const bool failed = CvlTestAllocatorFailures(alloc_) > 0;
    CvlTestAllocatorNoFailure(alloc_);
    EXPECT_EQ(ok, !failed);
    if (failed) { EXPECT_EQ(CvlComponentGetEncryptionConst(&c), nullptr) << "allocation " << k; }
    CvlComponentDestruct(&c);
  }
}

TEST(CvlConnectionDeathTest, BrokenIndicesAndPositionsStopThroughTheAssertionReport) {
  // In this style gtest starts the test program again for a death check and runs the test up to
  // that statement, so the setup above a check is repeated in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CvlMediaKeyList keys;
  CvlMediaKeyListConstruct(&keys, nullptr);
  // The list is empty, so index 0 is already out of range. This pattern covers the whole report
  // line, with condition, function and file; the ones below check just a part of it.
  EXPECT_DEATH(CvlMediaKeyListAt(&keys, 0),
               "^Assertion failed: \\(index < count\\), function CvlMediaKeyListAt, file CvlMediaKeyList, "
               "line [0-9]+\\.\n$");
  // Storage of their own, so that the positions past the entries are
  // still within it.
  CvlVector_CvlComponent components;
  CvlVector_CvlComponentConstruct(&components, nullptr);
  ASSERT_TRUE(CvlVector_CvlComponentReserve(&components, 4));
  CvlComponent c;
  CvlComponentConstruct(&c, 0, nullptr, nullptr);
  // With no entries, the start is the sole valid place to insert; one past it lies beyond the end
  // although the storage is reserved.
  EXPECT_DEATH(CvlVector_CvlComponentInsert(&components, components.begin + 1, &c),
               "function CvlVector_CvlComponentInsert, file CvlComponent, line");
  // The end position names no entry, so it cannot be erased.
  EXPECT_DEATH(CvlVector_CvlMediaKeyErase(&keys.keys, keys.keys.end), "function CvlVector_CvlMediaKeyErase");
  CvlVector_CvlConnection connections;
  CvlVector_CvlConnectionConstruct(&connections, nullptr);
  ASSERT_TRUE(CvlVector_CvlConnectionReserve(&connections, 4));
  // The range starts correctly but reaches two entries past the end of an empty list.
  EXPECT_DEATH(CvlVector_CvlConnectionEraseRange(&connections, connections.begin, connections.begin + 2),
               "function CvlVector_CvlConnectionEraseRange, file CvlConnection, line");
  CvlVector_CvlRtpExtensionHeader headers;
  CvlVector_CvlRtpExtensionHeaderConstruct(&headers, nullptr);
  // In an empty list the start is also the end, so this is the same mistake as erasing the end
  // position.
  EXPECT_DEATH(CvlVector_CvlRtpExtensionHeaderErase(&headers, headers.begin),
               "function CvlVector_CvlRtpExtensionHeaderErase, file CvlRtpExtensionHeader, line");
  // The parent process goes on after the death checks, so its objects still have to be released
  // here.
  CvlVector_CvlConnectionDestruct(&connections);
  CvlVector_CvlComponentDestruct(&components);
  CvlComponentDestruct(&c);
  CvlMediaKeyListDestruct(&keys);
}

}  // namespace
