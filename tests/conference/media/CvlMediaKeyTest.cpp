/*
 * Runs media key, key list and connection operations through an allocator that searches each block
 * as it is freed, and fails if salt or key bytes are still in it. A first test frees a plain
 * string holding the key and expects one hit, which proves the search works. The second runs a
 * table of scenarios against one shared inspector, whose hit counter is reset before each scenario
 * and must still be zero after it.
 */
#include "conference/media/CvlMediaKey.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "conference/media/CvlConnection.h"
#include "conference/media/CvlMediaKeyList.h"
#include "platform/kit/CvlAllocator.h"

namespace {

// Secret-looking bytes no other field of these records holds.
const uint8_t kSalt[14] = {0xC1, 0x5A, 0x17, 0xE2, 0x9B, 0x44, 0xD0, 0x3F, 0x86, 0x21, 0xFA, 0x6C, 0x0E, 0xB7};
const uint8_t kKey[16] = {0x7D, 0xE8, 0x13, 0xA6, 0x5F, 0xC2, 0x39, 0x94, 0x0B, 0xE1, 0x4A, 0xD7, 0x62, 0x2C, 0x9E, 0xF5};

// An allocator that looks into every block handed back to it for the
// salt or the key (or their first half, as a shorter overwrite would leave).
struct InspectingAllocator {
  // The context pointer leads the static callbacks back to this object, so the inspector must stay
  // where it was built and outlive whatever allocates from it.
  CvlAllocator face{Alloc, Free, this};
  long live = 0;
  long secretsFreed = 0;

  static void* Alloc(CvlAllocator*, size_t bytes) { return std::malloc(bytes); }
  static void Free(CvlAllocator* self, void* block, size_t bytes) {
    auto* me = static_cast<InspectingAllocator*>(self->context);
    if (!block) return;
    // The key is searched by halves, so a one-byte overwrite at its start still leaves bytes 8 to
    // 15 to be found. A block counts once, however many patterns match.
    if (Holds(block, bytes, kSalt, 7) || Holds(block, bytes, kKey, 8) || Holds(block, bytes, kKey + 8, 8)) {
      ++me->secretsFreed;
    }
    std::free(block);
  }
  // Writing the bound as i + n <= bytes keeps blocks shorter than the pattern out of the loop;
  // bytes - n would wrap around, both being unsigned.
  static bool Holds(const void* block, size_t bytes, const uint8_t* pattern, size_t n) {
    const auto* p = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i + n <= bytes; ++i) {
      if (std::memcmp(p + i, pattern, n) == 0) return true;
    }
    return false;
  }
};

TEST(CvlMediaKeyTest, TheInspectorSeesSecretsInAPlainString) {
  InspectingAllocator inspector;
  CvlString s;
  ASSERT_NE(CvlStringConstructBytes(&s, kKey, sizeof kKey, &inspector.face), nullptr);
  CvlStringDestruct(&s);
  EXPECT_EQ(inspector.secretsFreed, 1);
}

// The scenarios are lambdas, so a failed ASSERT leaves just that lambda and the loop goes on to
// the next row.
TEST(CvlMediaKeyTest, SaltAndKeyAreWipedBeforeTheirStorageIsFreed) {
  InspectingAllocator inspector;
  CvlAllocator* a = &inspector.face;
  struct Row {
    const char* what;
    std::function<void()> run;
  } rows[] = {
      {"destruct",
       [&] {
         CvlMediaKey k;
         ASSERT_NE(CvlMediaKeyConstruct(&k, kSalt, sizeof kSalt, kKey, sizeof kKey, a), nullptr);
         CvlMediaKeyDestruct(&k);
       }},
      {"copy and assign over another key",
       [&] {
         CvlMediaKey k, copy, other;
         ASSERT_NE(CvlMediaKeyConstruct(&k, kSalt, sizeof kSalt, kKey, sizeof kKey, a), nullptr);
         ASSERT_NE(CvlMediaKeyConstructCopy(&copy, &k), nullptr);
         // Starts from one-byte values, so the assignment has to put a longer salt and key in
         // place of shorter ones.
         ASSERT_NE(CvlMediaKeyConstruct(&other, "s", 1, "k", 1, a), nullptr);
         ASSERT_NE(CvlMediaKeyAssign(&other, &k), nullptr);
         const uint8_t zero[1] = {0};
         const uint8_t longer[40] = {0};
         ASSERT_TRUE(CvlMediaKeySetKey(&copy, longer, sizeof longer));  // the storage grows
         ASSERT_TRUE(CvlMediaKeySetSalt(&copy, longer, sizeof longer));
         // Both sides hold the same secrets here, so the storage being replaced contains them too.
         ASSERT_NE(CvlMediaKeyAssign(&k, &other), nullptr);
         ASSERT_TRUE(CvlMediaKeySetKey(&other, zero, 1));  // a shorter key in place of the old
         ASSERT_TRUE(CvlMediaKeySetSalt(&other, zero, 1));
         CvlMediaKeyDestruct(&k);
         CvlMediaKeyDestruct(&copy);
         CvlMediaKeyDestruct(&other);
       }},
      {"key lists and connections",
       [&] {
         CvlMediaKey k;
         ASSERT_NE(CvlMediaKeyConstruct(&k, kSalt, sizeof kSalt, kKey, sizeof kKey, a), nullptr);
         CvlMediaKeyList list;
         CvlMediaKeyListConstruct(&list, a);
         for (int i = 0; i < 5; ++i) ASSERT_TRUE(CvlMediaKeyListPushBack(&list, &k));  // storage moves
         CvlConnection c, copy;
         ASSERT_NE(CvlConnectionConstruct(&c, 1, CVL_MEDIA_TYPE_AUDIO, CVL_PROFILE_AVPF, a), nullptr);
         ASSERT_NE(CvlConnectionSetMediaKeys(&c, &list), nullptr);
         // The second call replaces keys the connection already holds, so the first set has to be
         // wiped on the way out.
         ASSERT_NE(CvlConnectionSetMediaKeys(&c, &list), nullptr);
         ASSERT_NE(CvlConnectionConstructCopy(&copy, &c), nullptr);
         CvlConnection keyless;
         ASSERT_NE(CvlConnectionConstruct(&keyless, 1, CVL_MEDIA_TYPE_AUDIO, CVL_PROFILE_AVPF, a), nullptr);
         // Assigning a connection without keys makes the copy drop the ones it had.
         ASSERT_NE(CvlConnectionAssign(&copy, &keyless), nullptr);
         CvlConnectionDestruct(&keyless);
         CvlConnectionDestruct(&copy);
         CvlConnectionDestruct(&c);
         CvlMediaKeyListDestruct(&list);
         CvlMediaKeyDestruct(&k);
       }},
  };
  for (const Row& row : rows) {
    inspector.secretsFreed = 0;
    row.run();
    EXPECT_EQ(inspector.secretsFreed, 0) << row.what;
  }
}

}  // namespace
