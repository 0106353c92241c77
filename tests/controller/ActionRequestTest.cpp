// Parsing of web UI messages and the keys of the one-time callbacks.

#include <gtest/gtest.h>

#include <map>

#include "controller/ActionRequest.h"
#include "controller/MessageSignature.h"
#include "controller/UiException.h"

namespace {

// name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores. error is the exact text expected from the exception.
struct BadBody {
  const char* name;
  const char* body;
  const char* error;
};

// ctest lists the case by its name.
void PrintTo(const BadBody& row, std::ostream* out) { *out << row.name; }

// The mandatory checks run in the order req-or-res, type, id.
const BadBody kBadBodies[] = {
    {"TypeWithoutId", "<req><type>COMMAND</type></req>", "missing tag: id"},
    {"NeitherReqNorRes", "<type>COMMAND</type><id>START</id>", "missing tag: req"},
    {"NoType", "<req><id>START</id></req>", "missing tag: type"},
    {"NothingAtAll", "", "missing tag: req"},
};

class ActionRequestErrorTest : public ::testing::TestWithParam<BadBody> {};

TEST_P(ActionRequestErrorTest, NamesTheFirstMissingElement) {
  try {
    ActionRequest request(GetParam().body);
    // Reached only when the constructor throws nothing; without it a body that parses would pass.
    ADD_FAILURE() << "parsed";
  } catch (const app_exception& e) {
    EXPECT_STREQ(e.what(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ActionRequestErrorTest, ::testing::ValuesIn(kBadBodies),
                         [](const ::testing::TestParamInfo<BadBody>& info) { return info.param.name; });

TEST(ActionRequestTest, ReadsEveryElement) {
  ActionRequest r(
      "<req><type>ALERT</type><id>ASK</id><action1>Yes</action1><action2>No</action2><action3>Later</action3>"
      "<display>Tom &amp; Jerry &lt;3</display><param><k>&lt;v</k></param><timer>30</timer></req>");
  EXPECT_EQ(r.m_isResponse, 0);
  EXPECT_EQ(r.m_type, "ALERT");
  EXPECT_EQ(r.m_id, "ASK");
  EXPECT_EQ(r.m_action1, "Yes");
  EXPECT_EQ(r.m_action2, "No");
  EXPECT_EQ(r.m_action3, "Later");
  // m_display keeps the entities as they came, while m_displayText holds the decoded text.
  EXPECT_EQ(r.m_display, "Tom &amp; Jerry &lt;3");
  EXPECT_EQ(r.m_displayText, "Tom & Jerry <3");
  EXPECT_EQ(r.m_param, "<k>&lt;v</k>");  // left as received
  EXPECT_EQ(r.m_timer, "30");
  EXPECT_TRUE(r.m_responseAction.empty());
  EXPECT_FALSE(r.m_cleared);
}

// The res element wins although req comes first, and the request text stays empty. IsRequest goes
// by the type, here REQUEST, and not by the direction, so it is true for this response.
TEST(ActionRequestTest, BodyWithBothReqAndResIsAResponse) {
  ActionRequest r("<req>x</req><res><type>REQUEST</type><id>RC_GET_CTRL_LIST</id></res>");
  EXPECT_EQ(r.m_isResponse, 1);
  EXPECT_EQ(r.m_response, "<type>REQUEST</type><id>RC_GET_CTRL_LIST</id>");
  EXPECT_TRUE(r.m_request.empty());
  EXPECT_TRUE(r.IsRequest());
  EXPECT_FALSE(r.IsInfo());
}

TEST(ActionRequestTest, TypePredicatesCompareExactly) {
  EXPECT_TRUE(ActionRequest("<req><type>PL_SETTINGS</type><id>x</id></req>").IsSettings());
  EXPECT_TRUE(ActionRequest("<req><type>UPGRADE</type><id>x</id></req>").IsUpgrade());
  EXPECT_TRUE(ActionRequest("<req><type>INFO</type><id>x</id></req>").IsInfo());
  // Lower case "info" is not taken for INFO.
  EXPECT_FALSE(ActionRequest("<req><type>info</type><id>x</id></req>").IsInfo());
}

TEST(MessageSignatureTest, TextAndOrderAndEquality) {
  const MessageSignature a(1, "PL_SETTINGS", "READ");
  EXPECT_EQ(a.ToString(), "res/PL_SETTINGS/READ");
  EXPECT_EQ(MessageSignature(0, "T", "I").ToString(), "req/T/I");

  // By flag, then type, then id.
  EXPECT_TRUE(MessageSignature(0, "Z", "Z") < MessageSignature(1, "A", "A"));
  // The lower-ranking part points the other way on purpose: id "Z" comes after "A", yet type "A"
  // before "B" decides.
  EXPECT_TRUE(MessageSignature(1, "A", "Z") < MessageSignature(1, "B", "A"));
  EXPECT_TRUE(MessageSignature(1, "A", "A") < MessageSignature(1, "A", "B"));

  // Each of the other two keys differs from a in one part, the id or the flag. An order that
  // overlooked either would fold two keys into one and give fewer than three.
  std::map<MessageSignature, int> keys{{a, 1}, {MessageSignature(1, "PL_SETTINGS", "STORE"), 2},
                                       {MessageSignature(0, "PL_SETTINGS", "READ"), 3}};
  EXPECT_EQ(keys.size(), 3u);
  // A signature made from a parsed message must find the entry stored under one made from its
  // parts: res gives flag 1, so the value is 1 and not 3.
  EXPECT_EQ(keys.at(MessageSignature(ActionRequest("<res><type>PL_SETTINGS</type><id>READ</id></res>"))), 1);
}

}  // namespace
