/*
 * Checks the one-line Base64 encoder against the RFC 4648 vectors and OpenSSL. Encode replaces the
 * content of its out parameter and returns whether there was anything to encode. Unlike
 * Base64Encode, it puts no line breaks into long output.
 */
#include "utilities/CEncBase64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

TEST(CEncBase64, MatchesTheRfc4648Vectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  CEncBase64 encoder;
  for (const auto& [plain, encoded] : rows) {
    SCOPED_TRACE(plain);
    // The old text must be replaced, not appended to; the encoder is also reused from row to row.
    CString out("stale");
    ASSERT_TRUE(encoder.Encode(plain, std::char_traits<char>::length(plain), out));
    EXPECT_STREQ(encoded, out.c_str());
  }
}

TEST(CEncBase64, NothingToEncodeGivesFalseAndEmptyOut) {
  CEncBase64 encoder;
  CString out("stale");
  EXPECT_FALSE(encoder.Encode("abc", 0, out));
  EXPECT_STREQ("", out.c_str());
  out = "stale";
  EXPECT_FALSE(encoder.Encode(nullptr, 3, out));
  EXPECT_STREQ("", out.c_str());
}

TEST(CEncBase64, EqualsOpenSslOnEveryByteValueWithoutLineBreaks) {
  // 256 byte values, and each length of the last group.
  std::vector<unsigned char> bytes(256 + 2);
  // 7 is odd, so the first 256 steps modulo 256 hit each byte value exactly once.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  CEncBase64 encoder;
  for (size_t length : {256u, 257u, 258u}) {
    SCOPED_TRACE(length);
    // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL: 256 bytes
    // make 86 groups, so 344 + 1.
    std::vector<unsigned char> expected(4 * ((length + 2) / 3) + 1);
    const int size = EVP_EncodeBlock(expected.data(), bytes.data(), static_cast<int>(length));
    CString out;
    ASSERT_TRUE(encoder.Encode(bytes.data(), length, out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected.data()), size), out.str());
    EXPECT_EQ((length + 2) / 3 * 4, out.Length());
  }
}

}  // namespace
