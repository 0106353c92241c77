/*
 * Checks how the string class treats null, ordering, case and assignment from a CByteStorage.
 * Compare and operator< go by unsigned bytes and must agree, since std::map relies on that order.
 * CompareNoCase works on lower-cased text instead. Assignment from a storage ends at the first NUL
 * or at the storage's length, whichever comes first.
 */
#include "utilities/CString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "utilities/CByteStorage.h"

namespace {

TEST(CString, NullPointerGivesTheEmptyString) {
  // The cast settles which overload is meant, as a bare nullptr could fit other parameter types.
  const CString built(static_cast<const char*>(nullptr));
  EXPECT_STREQ("", built.c_str());
  EXPECT_EQ(0u, built.Length());

  CString assigned("before");
  assigned = static_cast<const char*>(nullptr);
  EXPECT_STREQ("", assigned.c_str());
}

TEST(CString, OrdersByUnsignedBytesWithTheShorterFirst) {
  struct Row {
    const char* a;
    const char* b;
    int expected;
  };
  // With signed chars 0x80 would be -128 and sort below 0x7F, so the two rows with high bytes
  // would come out reversed.
  const Row rows[] = {
      {"abc", "abd", -1},
      {"ab", "abc", -1},          // common prefix: shorter first
      {"", "a", -1},
      {"a\x80", "a\x7f", 1},      // 0x80 is above 0x7F as an unsigned byte
      {"\xff", "z", 1},
      {"Key", "key", -1},         // case-sensitive
      {"same", "same", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    EXPECT_EQ(row.expected, CString(row.a).Compare(CString(row.b)));
    // Swapping the sides must flip the sign exactly; Compare returns -1, 0 or 1, not just some
    // negative or positive number.
    EXPECT_EQ(-row.expected, CString(row.b).Compare(CString(row.a)));
    EXPECT_EQ(row.expected < 0, CString(row.a) < CString(row.b));
  }
}

TEST(CString, MapKeysDifferingInCaseAreDistinct) {
  std::map<CString, int> map;
  map[CString("Key")] = 1;
  map[CString("key")] = 2;
  EXPECT_EQ(2u, map.size());
  EXPECT_EQ(1, map[CString("Key")]);
}

TEST(CString, MakeLowerAndCompareNoCase) {
  CString text("MiXeD Case 42");
  EXPECT_STREQ("mixed case 42", text.MakeLower().c_str());

  EXPECT_EQ(0, CString("Hello").CompareNoCase("hELLO"));
  // By plain bytes 'a' (0x61) comes after 'B' (0x42), so this holds only because case is ignored.
  EXPECT_LT(CString("apple").CompareNoCase("BANANA"), 0);
  EXPECT_GT(CString("b").CompareNoCase("A"), 0);
  // Both sides are lower-cased first: '_' (0x5F) sorts before 'a' (0x61).
  EXPECT_LT(CString("_").CompareNoCase("A"), 0);
  // A null argument is allowed and sorts below "x".
  EXPECT_GT(CString("x").CompareNoCase(nullptr), 0);
}

TEST(CString, AssignmentFromStorageStopsAtTheFirstNul) {
  // All 5 bytes are in the storage; only the two before the NUL reach the string.
  const CByteStorage storage("ab\0cd", 5);
  CString text;
  text = storage;
  EXPECT_EQ("ab", text.str());
}

TEST(CString, AssignmentFromStorageWithoutNulReadsOnlyItsLength) {
  // Exactly 128 bytes fill the buffer: a read past the length would run off
  // the heap block (caught by AddressSanitizer).
  const std::string bytes(128, 'x');
  const CByteStorage storage(bytes.data(), bytes.size());
  ASSERT_EQ(128u, storage.Capacity());
  CString text;
  text = storage;
  EXPECT_EQ(bytes, text.str());
}

TEST(CString, AssignmentFromStorageWithoutBufferGivesTheEmptyString) {
  const CByteStorage storage(nullptr, 0);
  CString text("before");
  text = storage;
  EXPECT_STREQ("", text.c_str());
}

}  // namespace
