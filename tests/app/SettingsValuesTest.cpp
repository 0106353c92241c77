/*
 * Pins down how setting values are parsed from text. The strict parsers take the whole text or
 * refuse it, AtoI takes whatever number leads the text, SplitList cuts a list into pieces, and
 * IsCodecEntry checks the form of a codec name.
 */
#include "app/SettingsValues.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace settings_values;

TEST(SettingsValuesTest, WholeDecimalNumbers) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {"42", true, 42},           {"+42", true, 42},     {"-42", true, -42},   {"2147483647", true, 2147483647},
      {"2147483648", false, 0},   {"42x", false, 0},     {"x42", false, 0},    {"", false, 0},
      {" 42", false, 0},          {"+-4", false, 0},     {"+", false, 0},      {"0x10", false, 0},
      {"4.0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A refused text must leave the caller's value alone, so 7 has to survive. 2147483648 is one
    // past the 32-bit maximum and is refused, not wrapped.
    int32_t value = 7;
    EXPECT_EQ(c.ok, ParseInt32(c.text, value));
    EXPECT_EQ(c.ok ? c.value : 7, value);
  }
}

TEST(SettingsValuesTest, SixteenBitRanges) {
  int16_t signedValue = 0;
  EXPECT_TRUE(ParseInt16("-32768", signedValue));
  EXPECT_EQ(-32768, signedValue);
  EXPECT_FALSE(ParseInt16("32768", signedValue));

  uint16_t port = 0;
  EXPECT_TRUE(ParseUint16("65535", port));
  EXPECT_EQ(65535, port);
  EXPECT_FALSE(ParseUint16("65536", port));
  EXPECT_FALSE(ParseUint16("-1", port));
  // Zero is in range, so it is the minus sign itself that is refused.
  EXPECT_FALSE(ParseUint16("-0", port));
}

TEST(SettingsValuesTest, RealNumbers) {
  struct Case {
    const char* text;
    bool ok;
    float value;
  };
  const Case cases[] = {{"1.5", true, 1.5f},  {"+2e-1", true, 0.2f}, {"-3", true, -3.0f}, {".5", true, 0.5f},
                        {"1e40", false, 0},   {"inf", false, 0},     {"nan", false, 0},   {"1.5x", false, 0},
                        {"", false, 0},       {"0x1p3", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same rule with 9 as the mark; 1e40 is refused because it exceeds the largest float.
    float value = 9;
    EXPECT_EQ(c.ok, ParseFloat(c.text, value));
    EXPECT_FLOAT_EQ(c.ok ? c.value : 9.0f, value);
  }
}

TEST(SettingsValuesTest, AtoiTakesTheLeadingNumber) {
  EXPECT_EQ(7, AtoI("7s"));
  EXPECT_EQ(0, AtoI("abc"));
  EXPECT_EQ(-3, AtoI(" -3"));
  // Numbers out of range stop at the 32-bit limits instead of wrapping.
  EXPECT_EQ(2147483647, AtoI("99999999999"));
  EXPECT_EQ(-2147483647 - 1, AtoI("-99999999999"));
}

TEST(SettingsValuesTest, ListSplitting) {
  using Pieces = std::vector<std::string>;
  struct Case {
    const char* text;
    Pieces pieces;
  };
  // A run of separators cuts once, so "a;;b" gives two pieces. A separator at either end adds an
  // empty piece, and an empty text is one empty piece.
  const Case cases[] = {
      {"a, b,", {"a", "b", ""}},  {"a;;b", {"a", "b"}},   {"a \t;b", {"a", "b"}},
      {",a", {"", "a"}},          {"", {""}},             {",", {"", ""}},
      {"single", {"single"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.pieces, SplitList(c.text));
  }
}

TEST(CodecEntryTest, NameSlashDigitsOnOneLine) {
  struct Row {
    const char* entry;
    bool valid;
  };
  // What counts is the last slash: digits must follow it and a name must precede it. In "x//8" the
  // name is "x/".
  const Row rows[] = {
      {"G722/16000", true}, {"opus/48000/2", true}, {"a/1", true},       {"x//8", true},
      {"a/b/8000", true},   {"/8000", false},       {"G722/", false},    {"pcmu", false},
      {"", false},          {"a/x", false},         {"a/\n8", false},    {"a/8\r", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    EXPECT_EQ(row.valid, IsCodecEntry(row.entry));
  }
}

}  // namespace
