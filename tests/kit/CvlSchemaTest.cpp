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
    bool value = !c.value;
    ASSERT_TRUE(CvlSchemaBoolean.converter->convert(&value, c.text, std::strlen(c.text)));
    EXPECT_EQ(value, c.value) << c.text;
  }

  CvlString s;
  CvlStringConstruct(&s, nullptr);
  ASSERT_TRUE(CvlSchemaString.converter->convert(&s, " as it stands ", 14));
  EXPECT_STREQ(CvlStringCStr(&s), " as it stands ");
  CvlStringDestruct(&s);
}

}  // namespace
