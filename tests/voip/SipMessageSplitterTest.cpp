/*
 * Checks how a SIP byte stream is cut into messages and how the method and Call-ID are read from
 * one. Each table row feeds its chunks to a fresh splitter, drains it after every chunk, then
 * compares the collected pieces and the final pass-through state. The three sample messages serve
 * both tests.
 */
#include "voip/SipMessageSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using norv::impl::SipMessageSplitter;

const std::string kOptions =
    "OPTIONS sip:ua@peer.invalid SIP/2.0\r\nCall-ID: one@x\r\nContent-Length: 0\r\n\r\n";
// Uses the compact header names i and l; the body v=0 plus its line end is the 5 bytes announced.
const std::string kInvite =
    "INVITE sip:ua@peer.invalid SIP/2.0\r\ni: two@x\r\nContent-Type: application/sdp\r\nl: 5\r\n\r\nv=0\r\n";
// Odd case and blanks around the colon and value are deliberate: header lookup must cope with
// them.
const std::string kOk = "SIP/2.0 200 OK\r\nCALL-ID :  two@x \r\ncontent-length:3\r\n\r\nabc";

struct Row {
  const char* what;
  std::vector<std::string> chunks;  // as they arrive
  std::vector<std::string> pieces;  // as they are passed on
  bool passing;
};

TEST(SipMessageSplitterTest, PassesWholeMessagesAndLineEndsOn) {
  // One byte over the header limit and without an empty line, so the splitter has to give up
  // waiting for a head.
  const std::string huge(SipMessageSplitter::kMaxHeaderBytes + 1, 'x');
  const Row rows[] = {
      {"one message per chunk", {kOptions, kInvite}, {kOptions, kInvite}, false},
      {"two messages in one chunk", {kOptions + kInvite}, {kOptions, kInvite}, false},
      {"a body cut in the middle",
       {kInvite.substr(0, kInvite.size() - 3), kInvite.substr(kInvite.size() - 3)},
       {kInvite},
       false},
      {"a head cut before its end", {kOk.substr(0, 20), kOk.substr(20)}, {kOk}, false},
      {"keep-alives between messages", {"\r\n\r\n" + kOptions + "\r\n", kOk}, {"\r\n\r\n", kOptions, "\r\n", kOk},
       false},
      {"a length that is no number", {"SIP/2.0 200 OK\r\nContent-Length: 1x\r\n\r\nrest", kOptions},
       {"SIP/2.0 200 OK\r\nContent-Length: 1x\r\n\r\nrest", kOptions},
       true},
      {"a head without end", {huge, kOptions}, {huge, kOptions}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Made anew per row, since pass-through outlasts a later well-formed chunk, as the last two
    // rows expect.
    SipMessageSplitter splitter;
    std::vector<std::string> pieces;
    for (const std::string& chunk : row.chunks) {
      splitter.Append(chunk.data(), chunk.size());
      while (auto piece = splitter.Next()) pieces.push_back(*piece);
    }
    EXPECT_EQ(row.pieces, pieces);
    EXPECT_EQ(row.passing, splitter.PassingThrough());
  }
}

TEST(SipMessageSplitterTest, ReadsMethodAndCallId) {
  EXPECT_EQ("OPTIONS", SipMessageSplitter::Method(kOptions));
  EXPECT_EQ("INVITE", SipMessageSplitter::Method(kInvite));
  EXPECT_EQ("", SipMessageSplitter::Method(kOk));
  EXPECT_EQ("", SipMessageSplitter::Method("\r\n"));
  // Lower case does not count as a method.
  EXPECT_EQ("", SipMessageSplitter::Method("invite sip:x SIP/2.0\r\n\r\n"));
  EXPECT_EQ("one@x", SipMessageSplitter::CallId(kOptions));
  EXPECT_EQ("two@x", SipMessageSplitter::CallId(kInvite));
  EXPECT_EQ("two@x", SipMessageSplitter::CallId(kOk));
  // A Call-ID in the body is not the message's.
  EXPECT_EQ("", SipMessageSplitter::CallId("INVITE sip:x SIP/2.0\r\nl: 14\r\n\r\nCall-ID: a@b\r\n"));
}

}  // namespace
