/*
 * Checks two byte classifiers against a separate statement of the grammar, for all 256 byte
 * values.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "net/HttpHeaderLine.h"

namespace {

// RFC 7230: tchar is "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" /
// "." / "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA; CTL is 0-31 and 127.
bool IsTchar(int c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating NUL, so without the zero test byte 0 would count as a token
  // character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

TEST(HttpHeaderLine, EveryByteClassedAsTheGrammarSays) {
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    EXPECT_EQ(http::is_token_byte(byte), IsTchar(c)) << "byte " << c;
    EXPECT_EQ(http::is_control_byte(byte), c <= 31 || c == 127) << "byte " << c;
  }
}

}  // namespace
