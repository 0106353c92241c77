/*
 * Checks the control channel's documents in both directions. The first half builds commands and
 * compares them byte for byte, or has a separate XML parser read them back, so that a fault shared
 * by our writer and reader cannot hide. The second half feeds server texts to Parse and looks at
 * the fields of the ServerMessage it fills, including what missing, odd or malformed input leaves
 * there. The tests share nothing but a fixed command id and can run in any order.
 */
#include "transport/ControlDocument.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"

namespace {

using norv::transport::QOS_VOIP_RTP;
using norv::transport::TRANSPORT_TCP;
using norv::transport::TRANSPORT_UDP;
using norv::transport::client::impl::ControlDocument;
using norv::transport::client::impl::ServerMessage;

// Fixed, so that the expected documents can be written out in full; fresh ids are tested on their
// own below.
const std::string kId = "0f1e2d3c-4b5a-4697-8877-665544332211";

TEST(ControlDocumentTest, MuxRequestIsSixLinesWithMetadataInNameOrder) {
  // The metadata goes in as b, a and must come out as a, b: the order in the document does not
  // depend on how the caller wrote it.
  const std::string document = ControlDocument::MuxRequest(kId, "10.0.0.5", QOS_VOIP_RTP, 5060, TRANSPORT_UDP,
                                                           {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(document,
            "<?xml version=\"1.0\"?>\n"
            "<command id=\"" + kId + "\" cmd=\"mux_request\" />\n"
            "<mux_request host=\"10.0.0.5\" qos=\"QOS_VOIP_RTP\" port=\"5060\" protocol=\"UDP\">\n"
            "\t<metadata name=\"a\" value=\"1\" />\n"
            "\t<metadata name=\"b\" value=\"2\" />\n"
            "</mux_request>\n");
}

// An element without children closes itself. Metadata of a status request goes inside the command
// element, which then needs its own closing tag, whereas a mux request carries its metadata in a
// second top-level element.
TEST(ControlDocumentTest, OtherCommandsAreByteExact) {
  struct Case {
    std::string document;
    std::string expected;
  };
  // The table holds edge values too: 65535 is the highest channel number 16 bits can carry, and a
  // class of service outside the known ones still gives a document, with a marker text in its qos
  // attribute.
  const Case cases[] = {
      {ControlDocument::CloseRequest(kId, 7),
       "<?xml version=\"1.0\"?>\n<command id=\"" + kId + "\" cmd=\"close_request\" />\n"
       "<close_request channel=\"7\" />\n"},
      {ControlDocument::StatusRequest(kId, "ping", {}),
       "<?xml version=\"1.0\"?>\n<command id=\"" + kId + "\" cmd=\"status_request\" purpose=\"ping\" />\n"},
      {ControlDocument::StatusRequest(kId, "status", {{"k", "v"}}),
       "<?xml version=\"1.0\"?>\n<command id=\"" + kId + "\" cmd=\"status_request\" purpose=\"status\">\n"
       "\t<metadata name=\"k\" value=\"v\" />\n</command>\n"},
      {ControlDocument::ReopenRequest(kId, "h.example", 443, 65535),
       "<?xml version=\"1.0\"?>\n<command id=\"" + kId + "\" cmd=\"mux_reopen_request\" />\n"
       "<mux_reopen_request host=\"h.example\" port=\"443\" channel=\"65535\" />\n"},
      {ControlDocument::MuxRequest(kId, "h", norv::transport::QosClass(9), 1, TRANSPORT_TCP, {}),
       "<?xml version=\"1.0\"?>\n<command id=\"" + kId + "\" cmd=\"mux_request\" />\n"
       "<mux_request host=\"h\" qos=\"*** INVALID QOS CLASS ***\" port=\"1\" protocol=\"TCP\" />\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.document, c.expected);
  // These two pick their documents by position: 0 is the close request and 3 the re-open request.
  // Adding or moving rows above them changes what is checked.
  EXPECT_EQ(ControlDocument::CommandId(cases[0].document), kId);
  EXPECT_EQ(ControlDocument::CommandName(cases[3].document), "mux_reopen_request");
}

TEST(ControlDocumentTest, EscapedTextsReadBackUnchangedByAnotherParser) {
  // Holds the five characters XML has predefined entities for, and a space. It is used as host,
  // metadata name and metadata value, so each attribute is escaped on its own.
  const std::string awkward = "a&b<c>\"d' e";
  const std::string document =
      ControlDocument::MuxRequest(kId, awkward, QOS_VOIP_RTP, 1, TRANSPORT_TCP, {{awkward, awkward}});
  // A document of two top-level elements is not XML on its own: give it a root.
  const std::string body = document.substr(document.find('\n') + 1);
  testsupport::TempDir dir;
  const std::string file = dir.Write("wrapped.xml", "<root>\n" + body + "</root>\n");
  for (const char* path : {"/root/mux_request/@host", "/root/mux_request/metadata/@name",
                           "/root/mux_request/metadata/@value"}) {
    SCOPED_TRACE(path);
    // The XPath string() gives the attribute with its entities decoded. The brackets make lost or
    // added blanks at either end visible, and END marks where the output is complete.
    testsupport::ChildProcess xmllint(
        {"xmllint", "--xpath", std::string("concat('[', string(") + path + "), ']END')", file});
    ASSERT_TRUE(xmllint.ok());
    ASSERT_TRUE(xmllint.ReadUntil("]END", testsupport::kHangLimit)) << xmllint.output();
    const std::string& out = xmllint.output();
    // Cuts right behind the marker, whose four characters the + 4 covers, so a line end printed by
    // xmllint does not count.
    EXPECT_EQ(out.substr(0, out.find("]END") + 4), "[" + awkward + "]END");
  }
}

TEST(ControlDocumentTest, CommandIdsAreFreshVersion4Uuids) {
  // The 4 that opens the third group is the UUID version; the fourth group opens with 8, 9, a or
  // b, the variant bits of a random UUID. Upper-case digits would fail.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = ControlDocument::NewCommandId();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 100 means that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ControlDocumentTest, ReplyWithEndpointsAtTheTopLevel) {
  const std::string text =
      "<reply id=\"X\" status=\"ok\"/><server_endpoint channel=\"12\"/><endpoint local=\"a\" remote=\"b\"/>";
  ServerMessage message;
  int code = -1;
  std::string description;
  ASSERT_TRUE(ControlDocument::Parse(text, message, code, description));
  EXPECT_EQ(message.kind, ServerMessage::REPLY);
  EXPECT_EQ(message.id, "X");
  EXPECT_TRUE(message.Succeeded());
  EXPECT_EQ(message.channel, 12);
  EXPECT_EQ(message.local, "a");
  EXPECT_EQ(message.remote, "b");
  // The text is written anew from the parsed document rather than kept as received: the input had
  // no XML header, no line ends and no blank before the closing slash.
  EXPECT_EQ(message.text,
            "<?xml version=\"1.0\"?>\n<reply id=\"X\" status=\"ok\" />\n<server_endpoint channel=\"12\" />\n"
            "<endpoint local=\"a\" remote=\"b\" />\n");
}

TEST(ControlDocumentTest, ServerDocumentsOfEveryKind) {
  struct Case {
    const char* text;
    ServerMessage::Kind kind;
    const char* status;
    bool ok;
    unsigned channel;
    const char* event;
    const char* explanation;
  };
  // Success needs exactly "ok": "OK" and a missing status both fail. Absent attributes read as
  // empty, an absent channel as 0. A channel number is cut to 16 bits, so 65537 becomes 65537 -
  // 65536 = 1. An unknown element still parses, as OTHER.
  const Case cases[] = {
      {"<reply id=\"X\" status=\"OK\"/>", ServerMessage::REPLY, "OK", false, 0, "", ""},
      {"<reply id=\"X\"/>", ServerMessage::REPLY, "", false, 0, "", ""},
      {"<reply id=\"X\" status=\"ok\"/><server_endpoint channel=\"65537\"/>", ServerMessage::REPLY, "ok", true, 1, "",
       ""},
      {"<notification id=\"n\" event=\"close_channel\" channel=\"9\" explanation=\"bye\"/>",
       ServerMessage::NOTIFICATION, "", false, 9, "close_channel", "bye"},
      {"<notification event=\"foo\"/>", ServerMessage::NOTIFICATION, "", false, 0, "foo", ""},
      {"<hello/>", ServerMessage::OTHER, "", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerMessage message;
    int code = 0;
    std::string description;
    ASSERT_TRUE(ControlDocument::Parse(c.text, message, code, description));
    EXPECT_EQ(message.kind, c.kind);
    EXPECT_EQ(message.status, c.status);
    EXPECT_EQ(message.Succeeded(), c.ok);
    EXPECT_EQ(message.channel, c.channel);
    EXPECT_EQ(message.event, c.event);
    EXPECT_EQ(message.explanation, c.explanation);
  }
}

TEST(ControlDocumentTest, MalformedDocumentGivesTheParserError) {
  ServerMessage message;
  int code = 0;
  std::string description;
  // The tag is never closed. Since code starts at 0 and description empty, the checks below show
  // that Parse filled in both.
  EXPECT_FALSE(ControlDocument::Parse("<rep", message, code, description));
  EXPECT_NE(code, 0);
  EXPECT_FALSE(description.empty());
}

}  // namespace
