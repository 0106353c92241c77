/*
 * Checks the counted string: its bytes, ordering, hash, editing and use of allocators. Strings are
 * plain structs that each test constructs and destructs by hand, mostly on the fixture's
 * allocator, so storage can be counted and made to fail. Contents are compared by length where NUL
 * bytes matter and as C text elsewhere. The last test runs a table of storing operations under
 * allocation failures and checks what each leaves behind.
 */
#include "platform/kit/CvlString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kit/KitAllocatorFixture.h"
#include "platform/kit/CvlAllocator.h"

namespace {

class CvlStringTest : public KitAllocatorTest {};

// Copies by length rather than up to the first NUL, and gives an empty result for a string without
// storage.
std::string Bytes(const CvlString& s) { return std::string(s.data ? s.data : "", s.length); }

TEST_F(CvlStringTest, HoldsBinaryBytesIncludingNul) {
  // The second byte is already NUL, so code that measured the key as C text would keep 1 byte
  // instead of 5.
  const char key[] = {'\x01', '\0', '\xff', '\0', 'k'};
  CvlString s;
  ASSERT_NE(CvlStringConstructBytes(&s, key, sizeof key, alloc_), nullptr);
  EXPECT_EQ(CvlStringLength(&s), 5u);
  EXPECT_EQ(Bytes(s), std::string(key, sizeof key));
  CvlString copy;
  ASSERT_NE(CvlStringConstructCopy(&copy, &s), nullptr);
  EXPECT_TRUE(CvlStringEqual(&copy, &s));
  // The copy was given no allocator of its own: it takes the one of its source.
  EXPECT_EQ(copy.allocator, alloc_);
  // The explicit 2 counts the NUL and the z but not the literal's terminator, so the length goes
  // from 5 to 7.
  ASSERT_TRUE(CvlStringAppendBytes(&copy, "\0z", 2));
  EXPECT_EQ(CvlStringLength(&copy), 7u);
  EXPECT_FALSE(CvlStringEqual(&copy, &s));
  CvlStringDestruct(&copy);
  CvlStringDestruct(&s);
}

TEST_F(CvlStringTest, EmptyStringIsEmptyTextAndCostsNothing) {
  CvlString s;
  CvlStringConstructCStr(&s, "", alloc_);
  EXPECT_STREQ(CvlStringCStr(&s), "");
  EXPECT_EQ(CvlStringLength(&s), 0u);
  // No block is live although the C text is readable: an empty string needs no storage from the
  // allocator.
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0);
  EXPECT_EQ(CvlStringCompareCStr(&s, ""), 0);
  CvlStringDestruct(&s);
}

TEST_F(CvlStringTest, OrderIsBytesThenLength) {
  struct Row {
    const char* a;
    const char* b;
    int order;  // sign of a compared with b
  };
  // The first differing byte decides, so "b" comes after the longer "abc". Length counts only when
  // one text is a prefix of the other, as with "PCM" and "PCMU".
  const Row rows[] = {
      {"PCM", "PCMU", -1}, {"PCMU", "PCM", 1}, {"PCMA", "PCMU", -1}, {"", "a", -1},
      {"abc", "abc", 0},   {"b", "abc", 1},    {"\x80", "a", 1},      // bytes compare unsigned
  };
  for (const Row& row : rows) {
    CvlString a, b;
    CvlStringConstructCStr(&a, row.a, alloc_);
    CvlStringConstructCStr(&b, row.b, alloc_);
    const int c = CvlStringCompare(&a, &b);
    // Only the sign of a comparison is promised, so it is reduced to -1, 0 or 1 before it is
    // checked.
    EXPECT_EQ((c > 0) - (c < 0), row.order) << row.a << " vs " << row.b;
    EXPECT_EQ(CvlStringLess(&a, &b), row.order < 0) << row.a << " vs " << row.b;
    EXPECT_EQ(CvlStringEqual(&a, &b), row.order == 0) << row.a << " vs " << row.b;
    const int cs = CvlStringCompareCStr(&a, row.b);
    EXPECT_EQ((cs > 0) - (cs < 0), row.order) << row.a << " vs " << row.b;
    CvlStringDestruct(&a);
    CvlStringDestruct(&b);
  }
}

TEST_F(CvlStringTest, HashIsTimes33PlusSignedByteFromZero) {
  struct Row {
    std::string bytes;
    uint32_t hash;
  };
  // Each step multiplies by 33 and adds the byte as a signed value, modulo 2^32. "ab" gives 97 *
  // 33 + 98 = 3299. The four-byte row runs -1, -35, -1155, -37993, which wraps to 4294929303; its
  // NUL still multiplies, so it cannot be skipped.
  const Row rows[] = {
      {"", 0u},
      {"a", 97u},
      {"ab", 3299u},
      {"PCMU", 2950549u},
      {"\x80", 4294967168u},  // -128
      {"a\xff", 3200u},       // 97 * 33 - 1
      {std::string("\xff\xfe\0z", 4), 4294929303u},
      {"CvlScelAddress", 2825601554u},
  };
  for (const Row& row : rows) {
    CvlString s;
    CvlStringConstructBytes(&s, row.bytes.data(), row.bytes.size(), alloc_);
    EXPECT_EQ(CvlStringHash(&s), row.hash) << row.bytes;
    CvlStringDestruct(&s);
  }
}

TEST_F(CvlStringTest, CaseInsensitiveComparisonFoldsAsciiLettersOnly) {
  EXPECT_EQ(CvlStrCaseCmpAscii("Unparsed", "UNPARSED"), 0);
  EXPECT_EQ(CvlStrCaseCmpAscii("", ""), 0);
  EXPECT_LT(CvlStrCaseCmpAscii("abc", "abd"), 0);
  EXPECT_GT(CvlStrCaseCmpAscii("abcd", "ABC"), 0);
  // These second bytes differ only in bit 0x20, just as upper and lower case letters do, and so do
  // the brackets below. Folding by that bit without checking for a letter would make both pairs
  // equal.
  EXPECT_NE(CvlStrCaseCmpAscii("\xc3\xa9", "\xc3\x89"), 0);  // é and É are not ASCII
  EXPECT_NE(CvlStrCaseCmpAscii("[", "{"), 0);
}

TEST_F(CvlStringTest, AppendsFormatsResizesAndErases) {
  CvlString s;
  CvlStringConstructCStr(&s, "Trans mgr", alloc_);
  ASSERT_TRUE(CvlStringAppendFormat(&s, " added %s %u. (count = %u)", "request", 7u, 1u));
  EXPECT_STREQ(CvlStringCStr(&s), "Trans mgr added request 7. (count = 1)");
  // Appending a part of itself survives the storage moving.
  CvlStringAssignCStr(&s, "0123456789abcdef");
  ASSERT_TRUE(CvlStringAppendBytes(&s, s.data + 10, 6));
  EXPECT_STREQ(CvlStringCStr(&s), "0123456789abcdefabcdef");
  ASSERT_TRUE(CvlStringResize(&s, 3));
  EXPECT_STREQ(CvlStringCStr(&s), "012");
  // Growing fills the new bytes with NUL, so the check goes by length; as C text the string would
  // still read "012".
  ASSERT_TRUE(CvlStringResize(&s, 5));
  EXPECT_EQ(Bytes(s), std::string("012\0\0", 5));
  CvlStringEraseFront(&s, 2);
  EXPECT_EQ(Bytes(s), std::string("2\0\0", 3));
  // Asking for more than the 3 bytes left empties the string instead of running past its end.
  CvlStringEraseFront(&s, 10);
  EXPECT_EQ(CvlStringLength(&s), 0u);
  CvlStringDestruct(&s);
}

TEST_F(CvlStringTest, AssignAndSwapCarryTheAllocator) {
  CvlAllocator* other = CvlTestAllocatorCreate();
  CvlString a, b;
  CvlStringConstructCStr(&a, "from the test allocator", alloc_);
  CvlStringConstructCStr(&b, "from the other", other);
  ASSERT_NE(CvlStringAssign(&b, &a), nullptr);
  // Assignment hands over the source's allocator along with the text, so b no longer depends on
  // the other one.
  EXPECT_EQ(b.allocator, alloc_);
  EXPECT_TRUE(CvlStringEqual(&a, &b));
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(other), 0);  // b's old storage went back to its allocator
  CvlStringAssignCStr(&a, "x");
  CvlStringSwap(&a, &b);
  EXPECT_STREQ(CvlStringCStr(&a), "from the test allocator");
  EXPECT_STREQ(CvlStringCStr(&b), "x");
  CvlStringDestruct(&a);
  CvlStringDestruct(&b);
  // Read after both strings are gone, so their final frees are covered, and before the allocator
  // itself is destroyed.
  EXPECT_EQ(CvlTestAllocatorBadFrees(other), 0);
  CvlTestAllocatorDestroy(other);
}

TEST_F(CvlStringTest, EveryStoringOperationReportsAFailedAllocation) {
  CvlString source;
  // Lives on the default allocator, apart from the one handed to the rows, and serves as input to
  // them until the end.
  CvlStringConstructCStr(&source, "a source long enough to need storage", CvlAllocatorDefault());
  struct Row {
    const char* what;
    // Returns whether the operation got its storage. The rows are lambdas without captures, which
    // convert to this plain function pointer, so allocator and source arrive as arguments.
    bool (*step)(CvlAllocator*, const CvlString*);
  };
  const Row rows[] = {
      {"ConstructCStr",
       [](CvlAllocator* a, const CvlString*) {
         CvlString s;
         const bool ok = CvlStringConstructCStr(&s, "text", a) != nullptr;
         // A failed construction must still leave a string that reads as empty and can be
         // destructed.
         EXPECT_STREQ(CvlStringCStr(&s), ok ? "text" : "");
         CvlStringDestruct(&s);
         return ok;
       }},
      {"ConstructBytes",
       [](CvlAllocator* a, const CvlString*) {
         CvlString s;
         const bool ok = CvlStringConstructBytes(&s, "\0\1", 2, a) != nullptr;
         CvlStringDestruct(&s);
         return ok;
       }},
      {"AssignKeepsOldTextOnFailure",
       [](CvlAllocator* a, const CvlString* src) {
         CvlString s;
         if (!CvlStringConstructCStr(&s, "old", a)) return false;
         const bool ok = CvlStringAssignCStr(&s, CvlStringCStr(src)) != nullptr;
         // New storage has to be had before the old text is given up, otherwise a failure here
         // would lose "old".
         EXPECT_STREQ(CvlStringCStr(&s), ok ? CvlStringCStr(src) : "old");
         CvlStringDestruct(&s);
         return ok;
       }},
      {"AppendFormat",
       [](CvlAllocator* a, const CvlString*) {
         CvlString s;
         CvlStringConstruct(&s, a);
         bool ok = CvlStringAppendFormat(&s, "%s:%u", "host", 5060u);
         // Adds 32 characters a round, from 9 up to 329, so the text outgrows small storage. The
         // loop ends at the first failure, which becomes the result.
         for (int i = 0; ok && i < 10; ++i) ok = CvlStringAppendFormat(&s, "%032d", i);
         CvlStringDestruct(&s);
         return ok;
       }},
      {"Resize",
       [](CvlAllocator* a, const CvlString*) {
         CvlString s;
         CvlStringConstruct(&s, a);
         const bool ok = CvlStringResize(&s, 100);
         // A resize that fails leaves the length at 0 rather than claiming bytes it has no room
         // for.
         EXPECT_EQ(CvlStringLength(&s), ok ? 100u : 0u);
         CvlStringDestruct(&s);
         return ok;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ForEveryFailure([&] { return row.step(alloc_, &source); });
  }
  CvlStringDestruct(&source);
}

}  // namespace
