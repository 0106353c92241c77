// The call channel's documents: the outbound bytes, the inbound parse and
// the limits that keep a hostile page from changing either.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "controller/InvokeXml.h"
#include "platform/Text.h"

namespace {

using norv::webui::BuildInvoke;
using norv::webui::ParseInvoke;

// One call for the writer and the document expected from it, byte for byte; an empty document
// means BuildInvoke refuses the call. Both OutboundTest tests run over the whole table.
struct OutboundCase {
  const char* name;
  const char* function;
  const char* value;
  const char* type;
  const char* document;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of dumping the struct's bytes.
void PrintTo(const OutboundCase& row, std::ostream* out) { *out << row.name; }

// Escaping depends on where the text lands. In element text the less-than, greater-than and
// ampersand signs are replaced and quotes stay; in the name attribute a double quote is replaced
// as well. The type becomes the element's own name, where escaping can't help, so a type that is
// no XML name is refused.
const OutboundCase kOutbound[] = {
    {"EscapesLessThanAndAmpersand", "containerVersion", "a<b&c", "string",
     "<invoke name=\"containerVersion\" returntype=\"xml\"><arguments><string>a&lt;b&amp;c</string></arguments></invoke>"},
    {"QuotesStayInText", "f", "say \"hi\" 'x' >", "string",
     "<invoke name=\"f\" returntype=\"xml\"><arguments><string>say \"hi\" 'x' &gt;</string></arguments></invoke>"},
    {"EmptyValue", "pluginPort", "", "string",
     "<invoke name=\"pluginPort\" returntype=\"xml\"><arguments><string></string></arguments></invoke>"},
    {"NonAsciiKeptAsUtf8", "containerResponse", "K\xC3\xB6ln \xE6\x9D\xB1\xE4\xBA\xAC", "string",
     "<invoke name=\"containerResponse\" returntype=\"xml\"><arguments><string>K\xC3\xB6ln "
     "\xE6\x9D\xB1\xE4\xBA\xAC</string></arguments></invoke>"},
    {"FunctionNameEscaped", "a\"b<c", "v", "string",
     "<invoke name=\"a&quot;b&lt;c\" returntype=\"xml\"><arguments><string>v</string></arguments></invoke>"},
    {"TypeThatIsNoNameRefused", "f", "v", "string><x", ""},
    {"EmptyTypeRefused", "f", "v", "", ""},
};

class OutboundTest : public ::testing::TestWithParam<OutboundCase> {};

TEST_P(OutboundTest, WritesRawDocument) {
  const OutboundCase& c = GetParam();
  EXPECT_EQ(BuildInvoke(c.function, c.value, c.type), c.document);
}

// Whatever the writer produces reads back as the same call.
TEST_P(OutboundTest, ReadsBackAsTheSameCall) {
  const OutboundCase& c = GetParam();
  const std::string doc = BuildInvoke(c.function, c.value, c.type);
  // Refused rows have no document to read back; WritesRawDocument checks that they come out empty.
  if (doc.empty()) return;
  const auto call = ParseInvoke(doc);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, c.function);
  ASSERT_EQ(call->arguments.size(), 1u);
  EXPECT_EQ(call->arguments[0].type, c.type);
  EXPECT_EQ(call->arguments[0].value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutboundTest, ::testing::ValuesIn(kOutbound),
                         [](const ::testing::TestParamInfo<OutboundCase>& info) { return info.param.name; });

// The hand-written writer gives the bytes of the XML library's raw output.
TEST(InvokeXmlTest, MatchesTheXmlLibrarysRawOutput) {
  for (const char* value : {"a<b&c", "x > y", "plain", "\"q\" 'a'", "\xC3\xA9t\xC3\xA9"}) {
    pugi::xml_document doc;
    pugi::xml_node invoke = doc.append_child("invoke");
    invoke.append_attribute("name") = "fn";
    invoke.append_attribute("returntype") = "xml";
    invoke.append_child("arguments").append_child("string").text().set(value);
    std::ostringstream raw;
    // Raw format adds no indentation or line breaks, and the declaration is left out, because
    // BuildInvoke writes neither and the comparison is byte for byte.
    doc.save(raw, "", pugi::format_raw | pugi::format_no_declaration);
    EXPECT_EQ(BuildInvoke("fn", value, "string"), raw.str()) << value;
  }
}

TEST(InvokeXmlTest, ValueAboveTheLimitIsRefused) {
  // The value alone is one byte over the limit, before the markup around it counts. Refusal is an
  // empty string, as for a bad type.
  EXPECT_EQ(BuildInvoke("f", std::string(norv::webui::kMaxInvokeBytes + 1, 'a'), "string"), "");
}

// One document and what reading it should give. Rows that don't parse leave the last three fields
// empty, since the test stops before it compares them.
struct InboundCase {
  const char* name;
  std::string document;
  bool parses;
  const char* callName;
  const char* request;    // of FlashMessageOf
  const char* arguments;  // of FlashMessageOf
};

void PrintTo(const InboundCase& row, std::ostream* out) { *out << row.name; }

// FlashMessageOf takes the call's first argument as the request and the second as its arguments,
// and a missing one reads as empty. Entities, CDATA and character references are decoded by then:
// U+4E1C arrives as the bytes E4 B8 9C. In the Oversized row the text alone equals the limit, so
// the markup pushes the document over it.
const InboundCase kInbound[] = {
    {"FlashMessage",
     "<invoke name=\"FlashMessage\" returntype=\"xml\"><arguments><string>openUrl</string>"
     "<string>&lt;Arguments&gt;&lt;url&gt;https://a/&lt;/url&gt;&lt;/Arguments&gt;</string></arguments></invoke>",
     true, "FlashMessage", "openUrl", "<Arguments><url>https://a/</url></Arguments>"},
    {"CdataArguments",
     "<invoke name=\"FlashMessage\"><arguments><string>x</string><string><![CDATA[<Arguments/>]]></string>"
     "</arguments></invoke>",
     true, "FlashMessage", "x", "<Arguments/>"},
    {"RequestWithoutArguments", "<invoke name=\"FlashMessage\"><arguments><string>quitApplication</string></arguments></invoke>",
     true, "FlashMessage", "quitApplication", ""},
    {"NoArgumentsElement", "<invoke name=\"NorvSWF.showPanel\"/>", true, "NorvSWF.showPanel", "", ""},
    {"CharacterReferences", "<invoke name=\"FlashMessage\"><arguments><string>&#x4E1C;&#233;</string></arguments></invoke>",
     true, "FlashMessage", "\xE4\xB8\x9C\xC3\xA9", ""},
    {"Unclosed", "<invoke name=\"FlashMessage\"><arguments>", false, "", "", ""},
    {"OtherRoot", "<call name=\"FlashMessage\"/>", false, "", "", ""},
    {"NoName", "<invoke><arguments/></invoke>", false, "", "", ""},
    {"Empty", "", false, "", "", ""},
    {"Oversized", "<invoke name=\"f\"><arguments><string>" + std::string(norv::webui::kMaxInvokeBytes, 'a') +
                      "</string></arguments></invoke>",
     false, "", "", ""},
};

class InboundTest : public ::testing::TestWithParam<InboundCase> {};

TEST_P(InboundTest, Parses) {
  const InboundCase& c = GetParam();
  const auto call = ParseInvoke(c.document);
  ASSERT_EQ(static_cast<bool>(call), c.parses);
  if (!call) return;
  EXPECT_EQ(call->name, c.callName);
  const auto message = norv::webui::FlashMessageOf(*call);
  EXPECT_EQ(message.request, c.request);
  EXPECT_EQ(message.arguments, c.arguments);
}

INSTANTIATE_TEST_SUITE_P(Cases, InboundTest, ::testing::ValuesIn(kInbound),
                         [](const ::testing::TestParamInfo<InboundCase>& info) { return info.param.name; });

// The movie's UTF-16 text reaches the dispatcher as UTF-8.
TEST(InvokeXmlTest, Utf16DocumentArrivesAsUtf8) {
  // U+1F600 is a surrogate pair in UTF-16 and must come out as the single four-byte sequence F0 9F
  // 98 80, not as two encoded halves.
  const std::u16string doc =
      u"<invoke name=\"FlashMessage\"><arguments><string>meetinginfo</string><string>Z\u00FCrich \u6771"
      u"\U0001F600</string></arguments></invoke>";
  const auto call = ParseInvoke(plat::text::Utf16ToUtf8(doc));
  ASSERT_TRUE(call);
  EXPECT_EQ(norv::webui::FlashMessageOf(*call).arguments, "Z\xC3\xBCrich \xE6\x9D\xB1\xF0\x9F\x98\x80");
}

// ParseResult unwraps a string element and undoes its escaping, so it reads back what
// BuildStringResult writes. The number element comes back as its XML text, and malformed XML gives
// nullopt, which callers can tell from an empty string.
TEST(InvokeXmlTest, ResultText) {
  EXPECT_EQ(norv::webui::ParseResult("<string>a&amp;b</string>"), "a&b");
  EXPECT_EQ(norv::webui::ParseResult(norv::webui::BuildStringResult("x<y")), "x<y");
  EXPECT_EQ(norv::webui::ParseResult("<number>3</number>"), "<number>3</number>");
  EXPECT_EQ(norv::webui::ParseResult("<string>"), std::nullopt);
}

}  // namespace
