// Cutting the web UI's byte stream into messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "controller/UiMessageFramer.h"

namespace {

using Framer = UiMessageFramer;

// Built from a count, because a string made from the literal "\0" alone would be empty: it ends at
// the first NUL.
std::string Nul() { return std::string(1, '\0'); }

// Feeds the chunks one after the other and writes every event as "M:body",
// "P", "O:<length>" or "F:<first bytes>".
std::vector<std::string> Feed(const std::vector<std::string>& chunks) {
  // One framer takes all the chunks, so a frame cut between two of them has to be carried over.
  Framer framer;
  std::vector<std::string> events;
  for (const std::string& chunk : chunks) {
    framer.Append(chunk.data(), chunk.size());
    // One chunk may complete several frames or none, so Next is called until it says NONE before
    // more is appended.
    for (Framer::Event e = framer.Next(); e.kind != Framer::NONE; e = framer.Next()) {
      if (e.kind == Framer::MESSAGE) events.push_back("M:" + e.text);
      if (e.kind == Framer::POLICY_REQUEST) events.push_back("P");
      if (e.kind == Framer::OVERSIZED) events.push_back("O:" + std::to_string(e.text.size()));
      if (e.kind == Framer::FOREIGN) events.push_back("F:" + e.text);
    }
  }
  return events;
}

// An element with its NUL that takes exactly total bytes.
std::string MessageOfSize(size_t total) {
  const std::string open = "<norv><req><type>KEEP_ALIVE</type><id>PING</id><param>";
  const std::string close = "</param></req></norv>";
  // The 1 taken off leaves room for the NUL. The tags take 54 and 21 bytes, so a total of 8192
  // gets 8116 fillers. The total must be at least 76, or the unsigned subtraction wraps around.
  return open + std::string(total - open.size() - close.size() - 1, 'x') + close + Nul();
}

// The FOREIGN event of a stream that breaks the protocol from its start.
std::string Shown(const std::string& bytes) {
  // Without a NUL, find gives npos and the whole input is the frame. A frame shorter than
  // kForeignShown is shown in full, since substr stops at the end.
  const std::string frame = bytes.substr(0, bytes.find('\0'));
  return "F:" + frame.substr(0, Framer::kForeignShown);
}

struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> events;
};

// ctest lists the case by its name.
void PrintTo(const FramingCase& row, std::ostream* out) { *out << row.name; }

// These have no NUL, so a case can cut the stream right before it. They must stay above kCases,
// which is built from them: objects at this level are initialised in the order they are defined.
const std::string kA = "<norv><req><type>T</type><id>A</id></req></norv>";
const std::string kB = "<norv><req><type>T</type><id>B</id></req></norv>";
// A MESSAGE event carries the text inside <norv>, without those tags, the line feed or the NUL.
const std::string kBodyA = "<req><type>T</type><id>A</id></req>";
const std::string kBodyB = "<req><type>T</type><id>B</id></req>";
// The body is a valid frame, which must not be delivered. Content-Length 49 is the 48 bytes of kA
// and its NUL.
const std::string kHttpPost =
    "POST / HTTP/1.1\r\nHost: 127.0.0.1:4949\r\nContent-Type: text/plain\r\nContent-Length: 49\r\n\r\n" + kA + Nul();
// It has no NUL at all, so the framer must refuse it without waiting for one.
const std::string kWebSocket =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:4949\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The limit counts the tags and the NUL: of 8192 bytes, 6, 7 and 1 go, leaving a body of 8178. An
// oversized frame already complete reports its full length, such as 7 + 9000 + 1 = 9008. An
// unfinished one is reported as soon as it is over, at 6 + 8190 = 8196, and what follows up to the
// NUL isn't counted.
const FramingCase kCases[] = {
    {"TwoInOneChunkInOrder", {kA + Nul() + kB + Nul()}, {"M:" + kBodyA, "M:" + kBodyB}},
    {"TrailingLineFeedBeforeNul", {kA + "\n" + Nul()}, {"M:" + kBodyA}},
    {"SplitInsideTheElement", {kA.substr(0, 20), kA.substr(20) + Nul()}, {"M:" + kBodyA}},
    {"SplitInsideTheClosingTag", {kA.substr(0, kA.size() - 3), kA.substr(kA.size() - 3) + Nul()}, {"M:" + kBodyA}},
    {"SplitBeforeTheNul", {kA, Nul() + kB + Nul()}, {"M:" + kBodyA, "M:" + kBodyB}},
    {"ByteByByte", {}, {}},  // filled in below
    {"EmptyElementGivesEmptyBody", {"<norv/>" + Nul()}, {"M:"}},
    {"EmptyElementWithLineFeed", {"<norv/>\r\n" + Nul() + kA + Nul()}, {"M:", "M:" + kBodyA}},
    {"PolicyRequest", {std::string(Framer::kPolicyRequest) + Nul()}, {"P"}},
    {"PolicyRequestSplit", {"<policy-file", std::string("-request/>") + Nul()}, {"P"}},
    {"PolicyThenMessage", {std::string(Framer::kPolicyRequest) + Nul() + kA + Nul()}, {"P", "M:" + kBodyA}},
    {"NoNulNoEvent", {"<norv><req>unfinished"}, {}},
    {"ElementWaitsForItsNul", {kA}, {}},
    {"ExactlyTheLimitIsAccepted", {MessageOfSize(8192)}, {"M:" + MessageOfSize(8192).substr(6, 8192 - 6 - 7 - 1)}},
    {"OneOverTheLimitIsRefusedThenTheNextWorks", {MessageOfSize(8193) + kA + Nul()}, {"O:8193", "M:" + kBodyA}},
    {"OverTheLimitInReadsOf5120", {MessageOfSize(9000).substr(0, 5120), MessageOfSize(9000).substr(5120) + kA + Nul()},
     {"O:9000", "M:" + kBodyA}},
    {"UnfinishedOverTheLimitResyncsAtTheNextNul",
     {"<norv>" + std::string(8190, 'x'), std::string(100, 'y'), "zz" + Nul() + kA + Nul()},
     {"O:8196", "M:" + kBodyA}},
    // <norv/> is bound by the same limit, blanks after it included.
    {"EmptyElementOverTheLimitIsRefusedThenTheNextWorks",
     {"<norv/>" + std::string(9000, ' ') + Nul() + kA + Nul()}, {"O:9008", "M:" + kBodyA}},
    // Anything but the protocol ends the stream at its first wrong byte,
    // before any message of it is delivered.
    {"HttpPostWithAFrameInItsBody", {kHttpPost}, {Shown(kHttpPost)}},
    {"WebSocketUpgrade", {kWebSocket}, {Shown(kWebSocket)}},
    {"FirstByteDecides", {"P"}, {"F:P"}},
    {"LookalikeTagDecidesAtItsFirstWrongByte", {"<norx", "ignored" + Nul()}, {"F:<norx"}},
    {"GarbageThenFrame", {"junk" + kA + Nul()}, {Shown("junk" + kA)}},
    {"BlankBeforeFrame", {"\n" + kA + Nul()}, {Shown("\n" + kA)}},
    {"FrameThenGarbage", {kA + Nul() + "GET / HTTP/1.1\r\n" + kB + Nul()}, {"M:" + kBodyA, Shown("GET / HTTP/1.1\r\n" + kB)}},
    {"GarbageAfterTheElementBeforeItsNul", {kA + "GET /", " HTTP/1.1" + Nul()}, {Shown(kA + "GET /")}},
    {"GarbageAfterTheEmptyElement", {"<norv/>x" + Nul()}, {"F:<norv/>x"}},
    {"TwoElementsInOneFrame", {kA + kB + Nul()}, {Shown(kA + kB)}},
    {"ElementWithoutItsEnd", {"<norv><req>" + Nul() + kB + Nul()}, {"F:<norv><req>"}},
    {"EmptyFrame", {kA + Nul() + Nul() + kB + Nul()}, {"M:" + kBodyA, "F:"}},
    {"PolicyRequestWithMore", {std::string(Framer::kPolicyRequest) + "x" + Nul()}, {"F:<policy-file-request/>x"}},
    {"NothingAfterTheEnd", {"hello" + Nul() + kA + Nul(), kB + Nul()}, {"F:hello"}},
};

class UiMessageFramerTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(UiMessageFramerTest, DeliversEachMessageOnceAndInOrder) {
  // A copy, because two cases are completed here.
  FramingCase c = GetParam();
  if (std::string(c.name) == "ByteByByte") {
    const std::string stream = kA + Nul() + "<norv/>" + Nul() + kB + Nul();
    for (char byte : stream) c.chunks.emplace_back(1, byte);
    c.events = {"M:" + kBodyA, "M:", "M:" + kBodyB};
  }
  if (std::string(c.name) == "ElementWaitsForItsNul") {
    // The NUL comes as a chunk of its own, and the message must then appear once, not for the
    // element and again for its end.
    c.chunks.push_back(Nul());
    c.events = {"M:" + kBodyA};
  }
  EXPECT_EQ(Feed(c.chunks), c.events);
}

INSTANTIATE_TEST_SUITE_P(Cases, UiMessageFramerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

TEST(UiMessageFramerBufferTest, KeepsNothingOnceEverythingIsDeliveredOrRefused) {
  Framer framer;
  // The second frame lacks its NUL, so the first round of Next gives one message and then NONE.
  const std::string bytes = kA + Nul() + kB;
  framer.Append(bytes.data(), bytes.size());
  EXPECT_EQ(framer.Next().kind, Framer::MESSAGE);
  EXPECT_EQ(framer.Next().kind, Framer::NONE);
  // The length is passed along, as the byte itself would end a C string.
  framer.Append("\0", 1);
  EXPECT_EQ(framer.Next().kind, Framer::MESSAGE);
  EXPECT_EQ(framer.Next().kind, Framer::NONE);
  EXPECT_EQ(framer.Pending(), 0u);

  const std::string http = "POST / HTTP/1.1\r\n" + std::string(100000, 'x');
  framer.Append(http.data(), http.size());
  EXPECT_EQ(framer.Next().kind, Framer::FOREIGN);
  // Being broken is final: the well-formed bytes appended next give no event and are not kept
  // either.
  EXPECT_TRUE(framer.IsBroken());
  framer.Append(bytes.data(), bytes.size());
  EXPECT_EQ(framer.Next().kind, Framer::NONE);
  EXPECT_EQ(framer.Pending(), 0u);
}

// A frame that never ends is kept only up to the limit, whatever it starts
// with: the rest is dropped up to its NUL.
TEST(UiMessageFramerBufferTest, AFrameWithoutItsNulIsNotKeptBeyondTheLimit) {
  const struct {
    const char* name;
    const char* start;
    char filler;
  } cases[] = {{"UnclosedElement", "<norv>", 'x'},
               {"BlanksAfterTheElement", "<norv><req/></norv>", ' '},
               {"BlanksAfterTheEmptyElement", "<norv/>", ' '},
               {"LineFeedsAfterTheEmptyElement", "<norv/>", '\n'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framer framer;
    framer.Append(c.start, std::strlen(c.start));
    const std::string chunk(1000, c.filler);
    std::vector<Framer::EventKind> kinds;
    std::size_t largest = 0;
    // Sends 100000 bytes without a NUL, far over the limit, so most chunks arrive while the frame
    // is already being dropped.
    for (int i = 0; i < 100; ++i) {
      framer.Append(chunk.data(), chunk.size());
      for (Framer::Event e = framer.Next(); e.kind != Framer::NONE; e = framer.Next()) kinds.push_back(e.kind);
      largest = std::max(largest, framer.Pending());
    }
    // The refusal is reported once, not again for each chunk that is dropped.
    EXPECT_EQ(kinds, std::vector<Framer::EventKind>{Framer::OVERSIZED});
    // A whole chunk is taken in before Next can find the frame too long, so the buffer may pass
    // the limit by up to one chunk.
    EXPECT_LE(largest, Framer::kMaxMessage + chunk.size());
    // The NUL ends the dropped frame; the next one is read again.
    const std::string next = Nul() + kA + Nul();
    framer.Append(next.data(), next.size());
    const Framer::Event e = framer.Next();
    EXPECT_EQ(e.kind, Framer::MESSAGE);
    EXPECT_EQ(e.text, kBodyA);
  }
}

// The work is linear in the bytes given, however they are cut: a quadratic
// framer does about (bytes / 8)^2 / 2 steps on a stream of <norv/> frames.
struct WorkCase {
  const char* name;
  std::string unit;      // repeated to fill the stream
  std::size_t chunk;     // bytes per Append; 0: the whole stream at once
  std::size_t messages;  // per unit
};

void PrintTo(const WorkCase& c, std::ostream* out) { *out << c.name; }

class UiMessageFramerWorkTest : public ::testing::TestWithParam<WorkCase> {};

TEST_P(UiMessageFramerWorkTest, IsLinearInTheBytesGiven) {
  const WorkCase& c = GetParam();
  constexpr std::size_t kStream = 256 * 1024;
  std::string stream;
  while (stream.size() + c.unit.size() <= kStream) stream += c.unit;
  // The stream holds whole units only, so the number of messages is exact: <norv/> with its NUL is
  // 8 bytes, which makes 262144 / 8 = 32768 of them.
  const std::size_t units = stream.size() / c.unit.size();

  Framer framer;
  std::size_t messages = 0;
  const std::size_t chunk = c.chunk == 0 ? stream.size() : c.chunk;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    framer.Append(stream.data() + at, std::min(chunk, stream.size() - at));
    for (Framer::Event e = framer.Next(); e.kind != Framer::NONE; e = framer.Next()) {
      // Stops at the first wrong event, as the counts below would mean nothing after it.
      ASSERT_EQ(e.kind, Framer::MESSAGE);
      ++messages;
    }
  }
  EXPECT_EQ(messages, units * c.messages);
  EXPECT_EQ(framer.Pending(), 0u);
  // Each byte is appended, checked, and copied or moved a few times at most.
  EXPECT_LE(framer.Work(), 16 * stream.size());
}

// Many small frames in one read show up a framer that moves the rest of the buffer after each
// message. Large frames in tiny reads show up one that scans an unfinished frame from its start at
// every Append. The unit with two frames counts two messages.
INSTANTIATE_TEST_SUITE_P(
    Streams, UiMessageFramerWorkTest,
    ::testing::Values(WorkCase{"EmptyElementsInOneRead", "<norv/>" + Nul(), 0, 1},
                      WorkCase{"MessagesInOneRead", kA + "\n" + Nul(), 0, 1},
                      WorkCase{"MessagesInReadsOf1000", kA + Nul() + "<norv/>" + Nul(), 1000, 2},
                      WorkCase{"LargeMessagesByteByByte", MessageOfSize(8000), 1, 1},
                      WorkCase{"LargeMessagesInReadsOf7", MessageOfSize(8192), 7, 1}),
    [](const ::testing::TestParamInfo<WorkCase>& info) { return info.param.name; });

}  // namespace
