/*
 * Runs tables of input and exact expected output through the credential masking and the Base64
 * coder. Rows do not depend on each other, and a failing one prints its input while the rest still
 * run.
 */
#include <gtest/gtest.h>

#include "net/HttpBase64.h"
#include "net/HttpRedact.h"

TEST(HttpRedact, MasksCredentialsOnly) {
  struct Row {
    std::string in, out;
  };
  // A scheme word is kept only in front of masked data: "Basic dXNlcjpwdw==" gives "Basic ***",
  // but the same token with no scheme gives "***". In an offer, data after NTLM or Negotiate is
  // masked while a Basic realm stays readable. A masked key gains a space after a bare colon; an
  // empty one is left untouched.
  const Row rows[] = {
      {"Proxy-Authorization: Basic dXNlcjpwdw==\r\n", "Proxy-Authorization: Basic ***\r\n"},
      {"proxy-authorization: NTLM TlRMTVNTUAAB\r\n", "proxy-authorization: NTLM ***\r\n"},
      {"Authorization: Bearer abc.def\r\n", "Authorization: Bearer ***\r\n"},
      {"Proxy-Authorization: dXNlcjpwdw==\r\n", "Proxy-Authorization: ***\r\n"},
      {"Proxy-Authenticate: NTLM TlRMTVNTUAAC\r\n", "Proxy-Authenticate: NTLM ***\r\n"},
      {"WWW-Authenticate: Negotiate YIIBhg==\r\n", "WWW-Authenticate: Negotiate ***\r\n"},
      // Offers without a token and other headers stay as they are.
      {"Proxy-Authenticate: NTLM\r\n", "Proxy-Authenticate: NTLM\r\n"},
      {"Proxy-Authenticate: Basic realm=\"squid\"\r\n", "Proxy-Authenticate: Basic realm=\"squid\"\r\n"},
      {"Host: proxy.example.com:3128\r\n", "Host: proxy.example.com:3128\r\n"},
      {"CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\nHost: h\r\n\r\n",
       "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic ***\r\nHost: h\r\n\r\n"},
      // The room's access key in SIP requests is masked whole, whatever its case.
      {"X-norv-room-access-key: 4f2a-secret\r\n", "X-norv-room-access-key: ***\r\n"},
      {"x-NORV-room-access-key:k3y", "x-NORV-room-access-key: ***"},
      {"X-norv-room-access-key:\r\n", "X-norv-room-access-key:\r\n"},
      {"X-norv-display-name: Bob\r\n", "X-norv-display-name: Bob\r\n"},
      // The SIP library's message log indents every line of a message.
      {"   Authorization: Digest username=\"u\", response=\"ab12\"\n   X-norv-room-access-key: k\n",
       "   Authorization: Digest ***\n   X-norv-room-access-key: ***\n"},
      {"\tProxy-Authorization: Basic Zm9vOmJhcg==", "\tProxy-Authorization: Basic ***"},
      // A colon-free line and a request line stay as they are.
      {"   INVITE sip:room@example.org SIP/2.0", "   INVITE sip:room@example.org SIP/2.0"},
  };
  for (const Row& row : rows) EXPECT_EQ(http_client::RedactCredentials(row.in), row.out) << row.in;
}

TEST(HttpBase64, EncodesOneLineAndDecodesUpToTheFirstForeignCharacter) {
  // 100 bytes encode to 136 characters, long enough to show an encoder that wraps its lines at 64
  // or 76.
  const std::string long_input(100, 'u');
  EXPECT_EQ(http_client::Base64Encode(long_input).find('\n'), std::string::npos);
  EXPECT_EQ(http_client::Base64Decode(http_client::Base64Encode(long_input)), long_input);
  struct Row {
    std::string in, out;
  };
  // Padding is optional, and leftover bits are dropped: "TW" before the line break carries 12
  // bits, so it yields the one byte "M".
  const Row rows[] = {
      {"", ""},      {"TQ==", "M"},        {"TWE=", "Ma"},       {"TWFu", "Man"},   {"TQ", "M"},
      {"TWE", "Ma"}, {"TWFu=TWFu", "Man"}, {"TWFu TWFu", "Man"}, {"TW\r\nFu", "M"},
  };
  for (const Row& row : rows) EXPECT_EQ(http_client::Base64Decode(row.in), row.out) << row.in;
  // The round trip cannot reveal missing padding, because the decoder accepts "TQ" as well as
  // "TQ==".
  EXPECT_EQ(http_client::Base64Encode("M"), "TQ==");
  EXPECT_EQ(http_client::Base64Encode("Ma"), "TWE=");
}
