/*
 * Checks the Base64 functions against the coreutils base64 tool, by round trips and on malformed
 * text. Encode and Pattern feed most of the tests: Pattern makes repeatable binary input and
 * Encode wraps the allocated result in a string. Encoded text is broken into lines of 64
 * characters without a final line feed, while decoding reports its size through an int that is 0
 * or negative when nothing came out.
 */
#include "utilities/Base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ShellOutput.h"
#include "support/TempDir.h"

namespace {

// The returned buffers are released with free, so the default delete of unique_ptr would not match
// them.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::string Encode(const std::string& bytes) {
  std::unique_ptr<char, FreeDeleter> encoded(Base64Encode(bytes.data(), bytes.size()));
  EXPECT_NE(nullptr, encoded);
  return encoded ? std::string(encoded.get()) : std::string();
}

// Bytes of every value, NULs included.
std::string Pattern(size_t length) {
  std::string bytes(length, '\0');
  // The i / 5 term shifts the sequence so that it doesn't simply repeat after 256 bytes. Byte 0 is
  // a NUL, so each non-empty pattern contains one.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 37 + i / 5) & 0xFF);
  return bytes;
}

TEST(Base64, EncodeEqualsCoreutilsWithLinesOf64) {
  testsupport::TempDir dir;
  // 48 bytes fill one line of 64 characters exactly; 47 and 49 lie on either side, and 96 and 97
  // do the same for two lines.
  for (size_t length : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 96u, 97u, 1000u}) {
    SCOPED_TRACE(length);
    const std::string bytes = Pattern(length);
    const std::string path = dir.Write("input", bytes);
    std::string expected;
    ASSERT_TRUE(utilities_test::ShellOutput("base64 -w 64 '" + path + "'", expected));
    // base64 ends its last line; Base64Encode doesn't.
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(expected, Encode(bytes));
  }
}

TEST(Base64, LineBreaksFallAfterEvery64Characters) {
  EXPECT_EQ(64u, Encode(Pattern(48)).size());
  const std::string text = Encode(Pattern(49));
  // 48 bytes give the 64 characters, then comes the line feed, and the one byte left over takes a
  // padded group of 4: 69 in all.
  ASSERT_EQ(64u + 1 + 4, text.size());
  EXPECT_EQ('\n', text[64]);
  EXPECT_EQ("", Encode(""));
}

TEST(Base64, EncodeInPlaceReplacesTheBytes) {
  std::string text("foobar");
  Base64EncodeInPlace(text);
  EXPECT_EQ("Zm9vYmFy", text);
}

TEST(Base64, DecodeLineRoundTripsBytesWithNuls) {
  for (size_t length : {1u, 3u, 48u, 49u, 1000u, 100000u}) {
    SCOPED_TRACE(length);
    const std::string bytes = Pattern(length);
    ASSERT_NE(std::string::npos, bytes.find('\0'));
    std::string text = Encode(bytes);
    Base64DecodeLine(text);
    EXPECT_EQ(bytes, text);
  }
}

TEST(Base64, DecodeGivesAZeroFilledBufferOfTheTextLength) {
  const std::string text = "Zm9v\n";
  int decoded = -2;
  std::unique_ptr<unsigned char, FreeDeleter> buffer(
      Base64Decode(text.data(), text.size(), decoded));
  ASSERT_NE(nullptr, buffer);
  ASSERT_EQ(3, decoded);
  EXPECT_EQ("foo", std::string(reinterpret_cast<const char*>(buffer.get()), 3));
  // The text has 5 characters and decodes to 3 bytes, so indexes 3 and 4 are still inside the
  // buffer and must be zero.
  EXPECT_EQ(0, buffer.get()[3]);
  EXPECT_EQ(0, buffer.get()[4]);
}

TEST(Base64, MalformedInputDecodesToNothing) {
  // Among the rows are a group cut short, data after padding, the URL-safe alphabet and a NUL
  // inside the text, which needs the explicit length of 4.
  const std::string rows[] = {
      "!!!!", "Zg=", "====", "Zm9v!!!!", "Zg==Zg==", "-_-_", "\n", std::string("Zm\0v", 4),
      std::string(5000, '@'), "\xff\xfe\xfd\xfc",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row.substr(0, 16));
    // Base64Decode gets the row with a line feed, Base64DecodeLine below gets it without.
    const std::string line = row + "\n";
    int decoded = 99;
    std::unique_ptr<unsigned char, FreeDeleter> buffer(
        Base64Decode(line.data(), line.size(), decoded));
    EXPECT_NE(nullptr, buffer);
    EXPECT_LE(decoded, 0);

    std::string text = row;
    Base64DecodeLine(text);
    EXPECT_EQ("", text);
  }
}

TEST(Base64, DecodeOfNothing) {
  int decoded = 99;
  std::unique_ptr<unsigned char, FreeDeleter> empty(Base64Decode("", 0, decoded));
  EXPECT_NE(nullptr, empty);
  EXPECT_EQ(0, decoded);
  std::unique_ptr<unsigned char, FreeDeleter> null(Base64Decode(nullptr, 4, decoded));
  // A null text with a length is an error, unlike the empty text above, which decodes to 0 bytes.
  EXPECT_LT(decoded, 0);
}

}  // namespace
