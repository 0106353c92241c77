/*
 * Checks how configuration texts become typed values, first through the converter attached to each
 * built-in schema type and then through the number parsers directly. Each call gets a pointer and
 * a length, and the result is compared with a table of expected values. Unreadable text is not an
 * error here: the converters still return true and store 0 or false.
 */
#include "platform/kit/CvlSchema.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/kit/CvlString.h"

namespace {

TEST(CvlSchemaTest, BuiltInConvertersReadTextsAsTheReaderMust) {
  const struct {
    const char* text;
    uint32_t value;
  } unsignedCases[] = {{"12", 12}, {"0x10", 16}, {"010", 8}, {"12ab", 12}, {"", 0}, {"none", 0}};
  for (const auto& c : unsignedCases) {
    // Starts at 99 so that the rows expecting 0 prove the converter wrote a value.
    uint32_t value = 99;
    ASSERT_TRUE(CvlSchemaUnsignedInteger.converter->convert(&value, c.text, std::strlen(c.text)));
    EXPECT_EQ(value, c.value) << c.text;
  }
  int32_t signedValue = 0;
  ASSERT_TRUE(CvlSchemaSignedInteger.converter->convert(&signedValue, "-480", 4));
  EXPECT_EQ(signedValue, -480);
  // Only the given length counts, not what follows it.
  uint32_t first = 0;
  ASSERT_TRUE(CvlSchemaUnsignedInteger.converter->convert(&first, "75", 1));
  EXPECT_EQ(first, 7u);

  const struct {
    const char* text;
    bool value;
  } booleanCases[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"1", false}, {"yes", false}, {"", false}};
  for (const auto& c : booleanCases) {
    // Starts as the opposite of the expected value, so a converter that stored nothing would fail
    // the row.
    bool value = !c.value;
    ASSERT_TRUE(CvlSchemaBoolean.converter->convert(&value, c.text, std::strlen(c.text)));
    EXPECT_EQ(value, c.value) << c.text;
  }

  CvlString s;
  // The converter stores into an existing string, so it is constructed first and destructed
  // afterwards. The 14 bytes include the outer blanks, which must survive.
  CvlStringConstruct(&s, nullptr);
  ASSERT_TRUE(CvlSchemaString.converter->convert(&s, " as it stands ", 14));
  EXPECT_STREQ(CvlStringCStr(&s), " as it stands ");
  CvlStringDestruct(&s);

  // The primitives' names, as the generated enumerations name theirs.
  EXPECT_STREQ(CvlSchemaString.converter->name, "string");
  EXPECT_STREQ(CvlSchemaSignedInteger.converter->name, "integer");
  EXPECT_STREQ(CvlSchemaUnsignedInteger.converter->name, "unsignedInteger");
  EXPECT_STREQ(CvlSchemaBoolean.converter->name, "Boolean");
}

}  // namespace

namespace {

// As a 32-bit C library's strtoul and strtol with base 0 read them.
TEST(CvlSchemaTest, NumbersReadAsThirtyTwoBitConversions) {
  // A leading 0 selects octal, so "08" stops before the 8 and gives 0. For the unsigned result a
  // minus sign wraps the magnitude: "-4294967295" gives 2^32 - 4294967295 = 1. A magnitude past 32
  // bits gives 4294967295 even with a minus sign. The signed result is clamped at its own limits
  // instead, so "2147483648" gives 2147483647.
  const struct {
    const char* text;
    uint32_t u;
    int32_t i;
  } cases[] = {
      {"0x10", 16, 16},
      {"0X1f", 31, 31},
      {"010", 8, 8},
      {"08", 0, 0},
      {"12ab", 12, 12},
      {"", 0, 0},
      {"abc", 0, 0},
      {"0x", 0, 0},
      {"  \t+7", 7, 7},
      {"- 1", 0, 0},
      {"4294967295", 4294967295u, 2147483647},
      {"4294967296", 4294967295u, 2147483647},
      {"99999999999999999999999", 4294967295u, 2147483647},
      {"-1", 4294967295u, -1},
      {"-4294967295", 1, INT32_MIN},
      {"-4294967296", 4294967295u, INT32_MIN},
      {"2147483648", 2147483648u, 2147483647},
      {"-2147483648", 2147483648u, INT32_MIN},
      {"-2147483649", 2147483647u, INT32_MIN},
      {"0xFFFFFFFF", 4294967295u, 2147483647},
      {"-0x10", 4294967280u, -16},
  };
  // Both parsers read the same text, so each row also shows where the signed and unsigned results
  // part.
  for (const auto& c : cases) {
    EXPECT_EQ(CvlParseU32(c.text, std::strlen(c.text)), c.u) << c.text;
    EXPECT_EQ(CvlParseI32(c.text, std::strlen(c.text)), c.i) << c.text;
  }
  // The length bounds the text: no NUL needed.
  EXPECT_EQ(CvlParseU32("123", 2), 12u);
}

}  // namespace
