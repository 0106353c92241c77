// The wire form of the tunnel's messages: byte vectors checked against our
// encoder and against protoc's own, decoding failures, and proto2 rules.
#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>

#include <ostream>
#include <string>

#include "bosh/common/parse_message.h"
#include "bosh/protocol/bosh.pb.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

// Gives upper-case byte pairs with one blank between them and none at the ends, the exact form of
// the expected strings below; empty input gives an empty string. The loop variable is unsigned so
// that a byte such as FF indexes the digits with 15 and 15 instead of a negative number.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses Hex by stepping three characters at a time, two digits and a blank: "08 01" is read at
// 0 and 3 and gives two bytes. The blank itself is not checked, so text with any other spacing is
// misread.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// protoc --encode / --decode as an independent oracle.
std::string Protoc(const std::string& mode, const std::string& type, const std::string& input) {
  testsupport::TempDir dir;
  const std::string in = dir.Write("in", input);
  const std::string out = dir.File("out");
  const std::string command = std::string(NORV_PROTOC) + " --" + mode + "=" + type + " -I " + NORV_BOSH_PROTO_DIR +
                              " bosh.proto < " + in + " > " + out;
  // A shell is needed for the two redirections. The text returned on failure matches no vector's
  // bytes and does not parse as a message, so a failed run fails the calling test in either mode.
  if (testsupport::RunProgram({"sh", "-c", command}) != 0) return "<protoc failed>";
  return testsupport::ReadFile(out);
}

// One message in two forms, protobuf text and the bytes it must encode to.
struct Vector {
  const char* name;
  const char* type;  // "bosh.Request" or "bosh.Response"
  const char* text;
  const char* hex;
};
// GoogleTest finds this overload by argument lookup and shows the row's name in its output.
void PrintTo(const Vector& row, std::ostream* os) { *os << row.name; }

// The InitRequest row must stay first, since a later test takes its bytes by index. Its rid of
// 1000 is the varint E8 07: 0x68 is 104, plus 7 times 128. In NegativeWait, -1 is sign-extended to
// 64 bits and so takes ten bytes, nine FF and a 01.
const Vector kVectors[] = {
    {"InitRequest", "bosh.Request",
     "type: INIT init_request { rid: 1000 ver { major: 1 minor: 0 } wait: 10 hold: 1 }",
     "08 01 12 0D 08 E8 07 12 04 08 01 10 00 18 0A 20 01"},
    {"PayloadResponseWithBlock", "bosh.Response",
     "type: PAYLOAD payload_response { payload: \"abc\" ctrl { action: BLOCK_SENDING } }",
     "08 02 1A 09 0A 03 61 62 63 2A 02 08 01"},
    {"TerminateRequest", "bosh.Request",
     "type: TERMINATE terminate_request { rid: 1001 sid: \"\\001\\002\\003\\004\\005\\006\\007\\010\" code: SHUTDOWN }",
     "08 03 22 0F 08 E9 07 12 08 01 02 03 04 05 06 07 08 18 04"},
    {"TerminateResponse", "bosh.Response", "type: TERMINATE terminate_response { code: EXPIRED }",
     "08 03 22 02 08 06"},
    {"NegativeWait", "bosh.Request",
     "type: INIT init_request { rid: 1 ver { major: 1 minor: 0 } wait: -1 hold: 1 }",
     "08 01 12 15 08 01 12 04 08 01 10 00 18 FF FF FF FF FF FF FF FF FF 01 20 01"},
};

// Any name other than "bosh.Request" gives a Response, so a misspelt type in a row is not reported
// here.
std::unique_ptr<google::protobuf::Message> Make(const std::string& type) {
  if (type == "bosh.Request") return std::make_unique<bosh::Request>();
  return std::make_unique<bosh::Response>();
}

class WireVectorTest : public ::testing::TestWithParam<Vector> {};

// The text is the common source: our encoder and protoc must both turn it into the row's bytes,
// and those bytes must decode to the same message. Messages are compared through their debug
// strings.
TEST_P(WireVectorTest, EncodesToTheVectorLikeProtocAndDecodesBack) {
  const Vector& v = GetParam();
  auto message = Make(v.type);
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(v.text, message.get()));
  std::string encoded;
  ASSERT_TRUE(message->SerializePartialToString(&encoded));
  EXPECT_EQ(Hex(encoded), v.hex);
  EXPECT_EQ(Hex(Protoc("encode", v.type, v.text)), v.hex);

  auto decoded = Make(v.type);
  ASSERT_TRUE(bosh::parse_message(*decoded, Bytes(v.hex)));
  EXPECT_EQ(decoded->ShortDebugString(), message->ShortDebugString());
  // protoc reads our bytes back to the same message.
  auto reparsed = Make(v.type);
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(Protoc("decode", v.type, encoded), reparsed.get()));
  EXPECT_EQ(reparsed->ShortDebugString(), message->ShortDebugString());
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Vectors, WireVectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// Proto2 tracks whether a field was set, so a minor of 0 set explicitly is still written, as 10
// 00.
TEST(WireMessages, ExplicitDefaultsAreOnTheWireAndAbsentFieldsStayAbsent) {
  bosh::Request request;
  request.set_type(bosh::Request::INIT);
  auto* init = request.mutable_init_request();
  init->set_rid(1000);
  init->mutable_ver()->set_major(1);
  init->mutable_ver()->set_minor(0);
  init->set_wait(10);
  init->set_hold(1);
  std::string encoded;
  ASSERT_TRUE(request.SerializePartialToString(&encoded));
  EXPECT_EQ(Hex(encoded), kVectors[0].hex);

  bosh::Response response;
  ASSERT_TRUE(bosh::parse_message(response, Bytes("08 03 22 02 08 06")));
  EXPECT_EQ(response.terminate_response().code(), bosh::Error::EXPIRED);
  EXPECT_FALSE(response.terminate_response().has_condition());
  EXPECT_FALSE(response.has_payload_response());
}

struct BadBody {
  const char* name;
  bool is_request;
  const char* hex;
};
void PrintTo(const BadBody& row, std::ostream* os) { *os << row.name; }

// Proto2 keeps an enum number it does not know among the unknown fields, so a required enum field
// then counts as missing; type 4 and code 13 are such numbers. TruncatedBody announces 13 bytes
// (0D) for its sub-message but only two follow.
const BadBody kBadBodies[] = {
    {"EmptyRequest", true, ""},
    {"EmptyResponse", false, ""},
    {"RequestTypeZero", true, "08 00"},
    {"RequestTypeFour", true, "08 04"},
    {"ResponseTypeFour", false, "08 04"},
    {"FlowActionZero", false, "08 02 1A 02 2A 02 08 00"},
    {"FlowActionThree", false, "08 02 1A 02 2A 02 08 03"},
    {"CodeThirteen", false, "08 03 22 02 08 0D"},
    {"CodeMinusOne", false, "08 03 22 0B 08 FF FF FF FF FF FF FF FF FF 01"},
    {"TruncatedBody", true, "08 01 12 0D 08 E8"},
};

class BadBodyTest : public ::testing::TestWithParam<BadBody> {};

TEST_P(BadBodyTest, FailsToDecode) {
  const BadBody& b = GetParam();
  std::string body = Bytes(b.hex);
  if (b.is_request) {
    bosh::Request r;
    EXPECT_FALSE(bosh::parse_message(r, body));
  } else {
    bosh::Response r;
    EXPECT_FALSE(bosh::parse_message(r, body));
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, BadBodyTest, ::testing::ValuesIn(kBadBodies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WireMessages, NestedVersionWithoutMinorFailsTheWholeResponse) {
  bosh::Response r;
  r.set_type(bosh::Response::INIT);
  auto* init = r.mutable_init_response();
  init->set_sid("s");
  init->mutable_ver()->set_major(1);
  init->mutable_ver()->set_minor(0);
  init->set_wait(10);
  init->set_hold(1);
  init->set_polling(0);
  init->set_inactivity(30);
  init->set_requests(2);
  std::string complete, without_minor;
  r.SerializePartialToString(&complete);
  // Clearing removes the field from the wire, unlike setting it to 0. The complete form is decoded
  // as well, so that the refusal can only come from the missing minor.
  init->mutable_ver()->clear_minor();
  r.SerializePartialToString(&without_minor);
  bosh::Response back;
  EXPECT_TRUE(bosh::parse_message(back, complete));
  EXPECT_FALSE(bosh::parse_message(back, without_minor));
}

// A type alone does not promise the matching sub-message, so code that receives an envelope has to
// test for its presence.
TEST(WireMessages, EnvelopeWithoutSubMessageDecodes) {
  bosh::Request r;
  ASSERT_TRUE(bosh::parse_message(r, Bytes("08 02")));
  EXPECT_EQ(r.type(), bosh::Request::PAYLOAD);
  EXPECT_FALSE(r.has_payload_request());
}

TEST(WireMessages, UnknownFieldIsKeptAndWrittenAfterKnownOnes) {
  // PayloadRequest {rid 5, field 15 = 7 (varint), sid "s"}: the unknown field
  // sits between known ones on input and goes after them on output.
  bosh::PayloadRequest p;
  // The byte 78 is the tag of field 15 as a varint: 15 times 8, plus wire type 0, is 120.
  ASSERT_TRUE(bosh::parse_message(p, Bytes("08 05 78 07 12 01 73")));
  std::string encoded;
  ASSERT_TRUE(p.SerializePartialToString(&encoded));
  EXPECT_EQ(Hex(encoded), "08 05 12 01 73 78 07");
}

TEST(WireMessages, EmptyPayloadAndSidWithZeroBytesRoundTrip) {
  bosh::PayloadRequest p;
  p.set_rid(2);
  // The explicit length keeps the zero bytes; built from the literal alone, the string would end
  // at the first one.
  p.set_sid(std::string("a\0b\0", 4));
  p.set_payload("");
  std::string encoded;
  ASSERT_TRUE(p.SerializePartialToString(&encoded));
  bosh::PayloadRequest back;
  ASSERT_TRUE(bosh::parse_message(back, encoded));
  EXPECT_EQ(back.sid(), std::string("a\0b\0", 4));
  // An empty payload that was set stays distinct from one never set.
  EXPECT_TRUE(back.has_payload());
  EXPECT_EQ(back.payload(), "");
}

TEST(WireMessages, MessageLackingARequiredFieldStillEncodes) {
  // The peer's decoding is what rejects it; encoding never aborts.
  bosh::Request r;
  r.mutable_payload_request()->set_rid(3);
  std::string encoded;
  // The partial form skips the check for required fields. The type was never set, so the output
  // begins directly with 1A, the tag of field 3.
  EXPECT_TRUE(r.SerializePartialToString(&encoded));
  EXPECT_EQ(Hex(encoded), "1A 02 08 03");
  bosh::Request back;
  EXPECT_FALSE(bosh::parse_message(back, encoded));
}

}  // namespace
