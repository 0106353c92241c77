#include "vnc_server/HandshakeGenerator.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/LogCapture.h"
#include "utilities/CByteStorage.h"
#include "utilities/TArgumentMap.h"

namespace {

std::string Bytes(const CByteStorage& storage) { return std::string(storage.Data(), storage.Length()); }

std::string Value(const TArgumentMap& values, const char* name) {
  CByteStorage out;
  if (!values.Get(name, out)) return "<absent>";
  return Bytes(out);
}

TEST(HandshakeGeneratorTest, RequestLayout) {
  CByteStorage out("left over");
  ASSERT_TRUE(HandshakeGenerator::BuildRequest("abc", "h1", out));
  EXPECT_EQ(Bytes(out), std::string("\x00\x0d\x49\x4e\x01\x00\x00\x03" "abc" "\x00\x02" "h1", 15));
}

TEST(HandshakeGeneratorTest, OverlongIdIsRefused) {
  CByteStorage out;
  EXPECT_FALSE(HandshakeGenerator::BuildRequest(std::string(70000, 'a'), "h", out));
  EXPECT_EQ(out.Length(), 0u);
}

struct ResponseCase {
  const char* name;
  std::string bytes;
  int result;
  std::size_t consumed;
  std::string code;         // "<absent>" when not set
  std::string description;
};
void PrintTo(const ResponseCase& row, std::ostream* os) { *os << row.name; }

class HandshakeResponseTest : public testing::TestWithParam<ResponseCase> {};

TEST_P(HandshakeResponseTest, Parses) {
  const ResponseCase& row = GetParam();
  TArgumentMap values;
  values.Add("stale", CByteStorage("x"));
  std::size_t length = row.bytes.size();
  EXPECT_EQ(HandshakeGenerator::ParseResponse(values, row.bytes.data(), &length), row.result);
  EXPECT_EQ(length, row.consumed);
  EXPECT_EQ(Value(values, "RespCode"), row.code);
  EXPECT_EQ(Value(values, "RespDesc"), row.description);
  EXPECT_EQ(Value(values, "stale"), "<absent>");
}

const std::string k200Ok("\x00\x08\x01\x00\x00\xc8\x00\x02OK", 10);

INSTANTIATE_TEST_SUITE_P(
    Rows, HandshakeResponseTest,
    testing::Values(
        ResponseCase{"Accepted", k200Ok, 1, 10, std::string("200\0", 4), "OK"},
        ResponseCase{"ExtraBytesAreNotConsumed", k200Ok + "RFB 003.003\n", 1, 10, std::string("200\0", 4), "OK"},
        ResponseCase{"EmptyDescriptionAndIgnoredTail", std::string("\x00\x08\x01\x00\x01\x94\x00\x00zz", 10), 1, 10,
                     std::string("404\0", 4), ""},
        ResponseCase{"OneByte", std::string("\x00", 1), 2, 0, "<absent>", "<absent>"},
        ResponseCase{"HalfAFrame", k200Ok.substr(0, 7), 2, 0, "<absent>", "<absent>"},
        ResponseCase{"AllButTheLastByte", k200Ok.substr(0, 9), 2, 0, "<absent>", "<absent>"},
        ResponseCase{"LengthSeven", std::string("\x00\x07\x01\x00\x00\xc8\x00\x00\x00", 9), -1, 0, "<absent>",
                     "<absent>"},
        ResponseCase{"WrongVersion", std::string("\x00\x08\x01\x01\x00\xc8\x00\x00\x00\x00", 10), 0, 0, "<absent>",
                     "<absent>"},
        ResponseCase{"DescriptionBeyondFrame", std::string("\x00\x08\x01\x00\x00\xc8\x00\x03xyz", 11), -1, 0,
                     "<absent>", "<absent>"}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

TEST(HandshakeGeneratorTest, SplitResponseCompletesWithItsLastChunk) {
  std::string received;
  TArgumentMap values;
  for (std::size_t i = 0; i < k200Ok.size(); ++i) {
    received += k200Ok[i];
    std::size_t length = received.size();
    const int result = HandshakeGenerator::ParseResponse(values, received.data(), &length);
    EXPECT_EQ(result, i + 1 == k200Ok.size() ? 1 : 2) << "after " << i + 1 << " bytes";
  }
}

TEST(HandshakeGeneratorTest, NullBytesAreInvalidAndLogged) {
  testsupport::LogCapture log;
  TArgumentMap values;
  std::size_t length = 5;
  EXPECT_EQ(HandshakeGenerator::ParseResponse(values, nullptr, &length), -1);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(log.Contains("Internal error occured at ("));
}

}  // namespace
