// Cutting the web UI's byte stream into messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/UiMessageFramer.h"

namespace {

using Framer = UiMessageFramer;

std::string Nul() { return std::string(1, '\0'); }

// Feeds the chunks one after the other and writes every event as "M:body",
// "P" or "O:<length>".
std::vector<std::string> Feed(const std::vector<std::string>& chunks) {
  Framer framer;
  std::vector<std::string> events;
  for (const std::string& chunk : chunks) {
    framer.Append(chunk.data(), chunk.size());
    for (Framer::Event e = framer.Next(); e.kind != Framer::NONE; e = framer.Next()) {
      if (e.kind == Framer::MESSAGE) events.push_back("M:" + e.text);
      if (e.kind == Framer::POLICY_REQUEST) events.push_back("P");
      if (e.kind == Framer::OVERSIZED) events.push_back("O:" + std::to_string(e.text.size()));
    }
  }
  return events;
}

// An element with its NUL that takes exactly total bytes.
std::string MessageOfSize(size_t total) {
  const std::string open = "<norv><req><type>KEEP_ALIVE</type><id>PING</id><param>";
  const std::string close = "</param></req></norv>";
  return open + std::string(total - open.size() - close.size() - 1, 'x') + close + Nul();
}

struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> events;
};

// ctest lists the case by its name.
void PrintTo(const FramingCase& row, std::ostream* out) { *out << row.name; }

const std::string kA = "<norv><req><type>T</type><id>A</id></req></norv>";
const std::string kB = "<norv><req><type>T</type><id>B</id></req></norv>";
const std::string kBodyA = "<req><type>T</type><id>A</id></req>";
const std::string kBodyB = "<req><type>T</type><id>B</id></req>";

const FramingCase kCases[] = {
    {"TwoInOneChunkInOrder", {kA + Nul() + kB + Nul()}, {"M:" + kBodyA, "M:" + kBodyB}},
    {"TrailingLineFeedBeforeNul", {kA + "\n" + Nul()}, {"M:" + kBodyA}},
    {"SplitInsideTheElement", {kA.substr(0, 20), kA.substr(20) + Nul()}, {"M:" + kBodyA}},
    {"SplitInsideTheClosingTag", {kA.substr(0, kA.size() - 3), kA.substr(kA.size() - 3) + Nul()}, {"M:" + kBodyA}},
    {"SplitBeforeTheNul", {kA, Nul() + kB + Nul()}, {"M:" + kBodyA, "M:" + kBodyB}},
    {"ByteByByte", {}, {}},  // filled in below
    {"BytesBeforeAreSkippedOnce", {"junk" + kA + Nul() + kB + Nul()}, {"M:" + kBodyA, "M:" + kBodyB}},
    {"LongJunkBeforeDoesNotRepeat", {std::string(200, 'j') + kA + Nul()}, {"M:" + kBodyA}},
    {"JunkFrameIsDropped", {"hello" + Nul() + kA + Nul()}, {"M:" + kBodyA}},
    {"EmptyElementGivesEmptyBody", {"<norv/>" + Nul()}, {"M:"}},
    {"BrokenElementDoesNotSwallowTheNext", {"<norv><req>" + Nul() + kB + Nul()}, {"M:" + kBodyB}},
    {"PolicyRequest", {std::string(Framer::kPolicyRequest) + Nul()}, {"P"}},
    {"PolicyRequestSplit", {"<policy-file", std::string("-request/>") + Nul()}, {"P"}},
    {"PolicyThenMessage", {std::string(Framer::kPolicyRequest) + Nul() + kA + Nul()}, {"P", "M:" + kBodyA}},
    {"NoElementNoEvent", {"<norv><req>unfinished"}, {}},
    {"ExactlyTheLimitIsAccepted", {MessageOfSize(8192)}, {"M:" + MessageOfSize(8192).substr(6, 8192 - 6 - 7 - 1)}},
    {"OneOverTheLimitIsRefusedThenTheNextWorks", {MessageOfSize(8193) + kA + Nul()}, {"O:8193", "M:" + kBodyA}},
    {"OverTheLimitInReadsOf5120", {MessageOfSize(9000).substr(0, 5120), MessageOfSize(9000).substr(5120) + kA + Nul()},
     {"O:9000", "M:" + kBodyA}},
    {"UnfinishedOverTheLimitResyncsAtTheNextNul",
     {"<norv>" + std::string(8190, 'x'), std::string(100, 'y'), "zz" + Nul() + kA + Nul()},
     {"O:8196", "M:" + kBodyA}},
    {"JunkOverTheLimit", {std::string(8193, 'j'), "more" + Nul() + kA + Nul()}, {"O:8193", "M:" + kBodyA}},
};

class UiMessageFramerTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(UiMessageFramerTest, DeliversEachMessageOnceAndInOrder) {
  FramingCase c = GetParam();
  if (std::string(c.name) == "ByteByByte") {
    const std::string stream = kA + Nul() + "<norv/>" + Nul() + kB + Nul();
    for (char byte : stream) c.chunks.emplace_back(1, byte);
    c.events = {"M:" + kBodyA, "M:", "M:" + kBodyB};
  }
  EXPECT_EQ(Feed(c.chunks), c.events);
}

INSTANTIATE_TEST_SUITE_P(Cases, UiMessageFramerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

TEST(UiMessageFramerBufferTest, KeepsNothingOnceEverythingIsDelivered) {
  Framer framer;
  const std::string bytes = "junk" + kA + Nul();
  framer.Append(bytes.data(), bytes.size());
  EXPECT_EQ(framer.Next().kind, Framer::MESSAGE);
  EXPECT_EQ(framer.Next().kind, Framer::NONE);
  EXPECT_EQ(framer.Pending(), 0u);
}

}  // namespace
