/*
 * Checks that the string map tells keys apart by case, replaces the value on a repeated Assign,
 * and writes to the out parameter of Lookup only when the key is found.
 */
#include "utilities/CMapStrToStr.h"

#include <gtest/gtest.h>

namespace {

TEST(CMapStrToStr, AssignInsertsOrReplaces) {
  CMapStrToStr map;
  map.Assign("Key", "upper");
  map.Assign("key", "lower");
  map.Assign("key", "replaced");
  EXPECT_EQ(2u, map.Size());

  CString out;
  ASSERT_TRUE(map.Lookup("Key", out));
  EXPECT_STREQ("upper", out.c_str());
  ASSERT_TRUE(map.Lookup("key", out));
  EXPECT_STREQ("replaced", out.c_str());
}

TEST(CMapStrToStr, LookupOfAnAbsentKeyLeavesOutAlone) {
  CMapStrToStr map;
  map.Assign("a", "1");
  CString out("untouched");
  EXPECT_FALSE(map.Lookup("A", out));
  EXPECT_STREQ("untouched", out.c_str());
}

}  // namespace
