/*
 * Checks the base64 encoder and its strict decoder through two helpers that also watch the edges
 * of the output buffers. Known pairs and malformed texts fix the accepted form, and a short buffer
 * must be refused. Random bytes are then compared in both directions with the base64 and openssl
 * commands, so the test needs both programs installed.
 */
#include "platform/kit/CvlBase64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kit/CvlRandom.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"

namespace {

std::string Encode(const std::string& bytes) {
  // The extra byte is for the terminating NUL; the 0x7f fill makes a missing one show.
  std::string out(CvlBase64EncodedLength(bytes.size()) + 1, '\x7f');
  const size_t n = CvlBase64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out[0]);
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

bool Decode(const std::string& text, std::string* bytes) {
  // The eight extra bytes are a guard area. For "Zg==" the maximum is 3, so bytes 3 to 10 must
  // still be 0xEE although only one byte is decoded.
  std::vector<uint8_t> out(CvlBase64DecodedMax(text.size()) + 8, 0xEE);
  // The count goes in as the room available and comes back as the number of bytes decoded.
  size_t count = CvlBase64DecodedMax(text.size());
  const bool ok = CvlBase64Decode(text.c_str(), out.data(), &count);
  // Never a byte past 3 * (length / 4).
  for (size_t i = CvlBase64DecodedMax(text.size()); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << text;
  if (ok) bytes->assign(out.begin(), out.begin() + static_cast<long>(count));
  return ok;
}

TEST(CvlBase64Test, RoundTripsTheStandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Encode(v.first), v.second);
    std::string back;
    ASSERT_TRUE(Decode(v.second, &back)) << v.second;
    EXPECT_EQ(back, v.first);
  }
  std::string back;
  // These are the values 62, 63, 62, 63, whose 24 bits regroup into fb ff bf; the vectors above
  // use neither character.
  ASSERT_TRUE(Decode("+/+/", &back));
  EXPECT_EQ(back, "\xfb\xff\xbf");
}

TEST(CvlBase64Test, RejectsWhatIsNotStrictBase64) {
  const char* bad[] = {
      "Zm9v!",      // outside the alphabet
      "Zm9",        // incomplete group
      "Zm8=Zm8=",   // text after padding
      "Zm9vYg=",    // incomplete group
      "Zg===",      // too much padding
      "Z===",       // padding in the third place
      "====",       //
      "Zm9v\n",     // no line breaks
      "Zm 9v",      // no white space
      "Zm-_",       // the URL alphabet is another one
      "=Zm9",       //
  };
  for (const char* text : bad) {
    std::string bytes;
    EXPECT_FALSE(Decode(text, &bytes)) << text;
  }
}

TEST(CvlBase64Test, TooLittleRoomIsRefusedWithoutWriting) {
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  size_t count = 2;
  EXPECT_FALSE(CvlBase64Decode("Zm9v", out, &count));
  // The text decodes to "foo", so a decoder that wrote before checking the room would leave 'f'
  // here.
  EXPECT_EQ(out[0], 0xEE);
  count = 3;
  EXPECT_TRUE(CvlBase64Decode("Zm9v", out, &count));
  EXPECT_EQ(count, 3u);
}

// The output of a program that reads input from its standard input.
std::string RunFilter(const std::vector<std::string>& argv, const std::string& input, size_t expected) {
  testsupport::ChildProcess child(argv);
  EXPECT_TRUE(child.ok()) << argv[0];
  EXPECT_TRUE(child.Write(input));
  // The filters read until end of file; with the pipe left open they could wait for more input
  // until the hang limit.
  child.CloseInput();
  EXPECT_TRUE(child.ReadAtLeast(expected, testsupport::kHangLimit)) << argv[0] << " gave " << child.output();
  return child.output();
}

TEST(CvlBase64Test, AgreesWithCoreutilsAndOpenssl) {
  for (size_t size : {1u, 2u, 3u, 31u, 32u, 100u, 1000u}) {
    std::string bytes(size, '\0');
    ASSERT_TRUE(CvlRandomBytes(&bytes[0], size));
    const std::string ours = Encode(bytes);
    // The options -w 0 and -A keep the tools from breaking lines, which the encoder does not do:
    // 1000 bytes give one line of 1336 characters.
    EXPECT_EQ(RunFilter({"base64", "-w", "0"}, bytes, ours.size()), ours) << size;
    EXPECT_EQ(RunFilter({"openssl", "base64", "-A"}, bytes, ours.size()), ours) << size;
    EXPECT_EQ(RunFilter({"base64", "-d"}, ours, size), bytes) << size;
    EXPECT_EQ(RunFilter({"openssl", "base64", "-d", "-A"}, ours, size), bytes) << size;
    std::string back;
    ASSERT_TRUE(Decode(ours, &back));
    EXPECT_EQ(back, bytes);
  }
}

}  // namespace
