/*
 * Checks a map from names to byte values: adding, replacing, looking up and clearing.
 */
#include "utilities/TArgumentMap.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A std::string must not be built from a null pointer, so missing data becomes an empty string.
// Using the length keeps zero bytes inside the value.
std::string Content(const CByteStorage& storage) {
  return storage.Data() ? std::string(storage.Data(), storage.Length()) : std::string();
}

TEST(TArgumentMap, AddStoresACopyAndReplaces) {
  TArgumentMap map;
  {
    const CByteStorage first("one");
    map.Add("name", first);
  }
  // The explicit length keeps the bytes after the zero in the middle.
  map.Add("name", CByteStorage("\x01\x00\x02", 3));
  // Names differ by case, so this is a second entry and not another replacement.
  map.Add("Name", CByteStorage("other"));
  EXPECT_EQ(2u, map.Size());

  CByteStorage out;
  ASSERT_TRUE(map.Get("name", out));
  EXPECT_EQ(std::string("\x01\x00\x02", 3), Content(out));
}

TEST(TArgumentMap, GetOfAnAbsentNameLeavesOutAlone) {
  TArgumentMap map;
  map.Add("present", CByteStorage("x"));
  CByteStorage out("kept");
  EXPECT_FALSE(map.Get("absent", out));
  // The length is 5 because a CByteStorage made from a literal counts the terminating zero.
  EXPECT_EQ(std::string("kept", 5), Content(out));
}

TEST(TArgumentMap, ClearRemovesEverything) {
  TArgumentMap map;
  map.Add("a", CByteStorage("1"));
  map.Add("b", CByteStorage("2"));
  map.Clear();
  CByteStorage out;
  EXPECT_FALSE(map.Get("a", out));
  EXPECT_EQ(0u, map.Size());
}

}  // namespace
