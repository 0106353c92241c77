/*
 * Feeds hand-made byte streams to a framer and compares the callbacks it makes, the bytes it keeps
 * and the headers it refuses; for sending, it collects the gather list passed to a sender
 * function. A frame is an 8-byte header and its payload, and flag 1 says that the packet goes on
 * in another frame. In partial mode payload is handed on as it arrives, in complete-only mode once
 * the whole packet is there. A test calls Make, then Feed, then looks at got_ and Buffered().
 * Whoever destructs the framer before TearDown must clear constructed_, or it would be destructed
 * twice.
 */
#include "conference/CvlPacketStreamFramer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/FrameBytes.h"
#include "log/LogLevel.h"
#include "platform/kit/CvlTestAllocator.h"
#include "support/LogCapture.h"

namespace {


// One callback call. Comparing whole vectors of these checks the number, order and split of the
// calls as well as their bytes.
struct Delivery {
  std::string bytes;
  bool complete;
  bool operator==(const Delivery& o) const { return bytes == o.bytes && complete == o.complete; }
};
std::ostream& operator<<(std::ostream& out, const Delivery& d) {
  return out << "{\"" << d.bytes << "\", " << (d.complete ? "complete" : "partial") << "}";
}

class CvlPacketStreamFramerTest : public ::testing::Test {
 protected:
  // The framer goes first because its memory comes from alloc_ and would count as a leak; the
  // allocator goes last because the two checks still ask it.
  void TearDown() override {
    if (constructed_) CvlPacketStreamFramerDestruct(&framer_);
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0);
    EXPECT_EQ(CvlTestAllocatorBadFrees(alloc_), 0);
    CvlTestAllocatorDestroy(alloc_);
  }
  // Leaves got_ and the log as they are, so a test that makes several framers clears what it
  // compares.
  void Make(bool completeOnly) {
    ASSERT_NE(CvlPacketStreamFramerConstruct(&framer_, completeOnly, alloc_), nullptr);
    constructed_ = true;
  }
  // Copies the bytes, so the record does not depend on the framer's memory after the callback
  // returns.
  static void Record(CvlFramer*, const uint8_t* bytes, size_t count, bool complete, void* user) {
    static_cast<std::vector<Delivery>*>(user)->push_back({std::string(reinterpret_cast<const char*>(bytes), count), complete});
  }
  bool Feed(const std::string& bytes) {
    return framer_.framer.receive(&framer_.framer, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), Record,
                                  &got_);
  }
  // Built with an explicit length because headers contain zero bytes: a plain C string would end
  // at the third byte.
  std::string Buffered() const { return std::string(CvlStringCStr(&framer_.buffer), framer_.buffer.length); }

  testsupport::LogCapture log_;
  CvlAllocator* alloc_ = CvlTestAllocatorCreate();
  // Not initialised until Make has run; constructed_ tells TearDown whether there is anything to
  // destruct.
  CvlPacketStreamFramer framer_;
  bool constructed_ = false;
  std::vector<Delivery> got_;
};

TEST_F(CvlPacketStreamFramerTest, HeaderSplitThreeAndFiveIsConsumedOnlyWhenWhole) {
  Make(false);
  // 8 header bytes and 9 of payload, fed as 3, 5 and 9.
  const std::string frame = Frame("<packet/>");
  ASSERT_TRUE(Feed(frame.substr(0, 3)));
  EXPECT_EQ(Buffered(), frame.substr(0, 3));
  ASSERT_TRUE(Feed(frame.substr(3, 5)));
  // With the eighth byte the header leaves the buffer although no payload has come, so the framer
  // has to remember the announced length elsewhere.
  EXPECT_EQ(Buffered(), "");
  EXPECT_TRUE(got_.empty());
  ASSERT_TRUE(Feed(frame.substr(8)));
  EXPECT_EQ(got_, (std::vector<Delivery>{{"<packet/>", true}}));
}

TEST_F(CvlPacketStreamFramerTest, PayloadByteByByteGivesOneCallbackPerChunk) {
  Make(false);
  const std::string frame = Frame("abcd");
  ASSERT_TRUE(Feed(frame.substr(0, 8)));
  for (char c : frame.substr(8)) ASSERT_TRUE(Feed(std::string(1, c)));
  // The header announced 4 bytes, so the piece that uses up the fourth is the one marked complete.
  EXPECT_EQ(got_, (std::vector<Delivery>{{"a", false}, {"b", false}, {"c", false}, {"d", true}}));
  EXPECT_EQ(log_.Count("CvlTransport: Calling callback for partial packet received, 1 bytes, complete=FALSE",
                       norv::log::TRACE1),
            3);
  EXPECT_EQ(log_.Count("CvlTransport: Calling callback for partial packet received, 1 bytes, complete=TRUE",
                       norv::log::TRACE1),
            1);
}

TEST_F(CvlPacketStreamFramerTest, PartialModeDeliversFramesOfAPacketWithoutMarkers) {
  Make(false);
  ASSERT_TRUE(Feed(Frame("one", 1) + Frame("two", 1) + Frame("three") + Frame("next")));
  // The end of a frame with flag 1 is not the end of the packet: "one" and "two" arrive whole yet
  // are marked partial.
  EXPECT_EQ(got_, (std::vector<Delivery>{{"one", false}, {"two", false}, {"three", true}, {"next", true}}));
  EXPECT_EQ(Buffered(), "");
}

TEST_F(CvlPacketStreamFramerTest, ZeroLengthFrames) {
  Make(false);
  // Alone it carries nothing: no callback.
  ASSERT_TRUE(Feed(Header(0)));
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(Buffered(), "");
  // Ending a packet whose pieces went out, it still marks the end.
  ASSERT_TRUE(Feed(Frame("body", 1) + Header(0) + Frame("after")));
  // "body" went out as partial, so the empty delivery is the receiver's one sign that the packet
  // has ended.
  EXPECT_EQ(got_, (std::vector<Delivery>{{"body", false}, {"", true}, {"after", true}}));
}

TEST_F(CvlPacketStreamFramerTest, CompleteOnlyModeDeliversWholePacketsJoinedInPlace) {
  Make(true);
  // Unlike in partial mode, a lone empty frame is an empty packet here and is delivered.
  ASSERT_TRUE(Feed(Header(0)));
  EXPECT_EQ(got_, (std::vector<Delivery>{{"", true}}));
  got_.clear();
  // A continuation whose next header is not whole yet: nothing, all kept.
  const std::string packet = Frame("<pa", 1) + Frame("cket", 1) + Frame("/>");
  // The first frame takes 8 + 3 = 11 bytes, so the cut at 14 falls 3 bytes into the second header.
  ASSERT_TRUE(Feed(packet.substr(0, 14)));
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(Buffered(), packet.substr(0, 14));
  ASSERT_TRUE(Feed(packet.substr(14) + Frame("second")));
  // The payloads of 3, 4 and 2 bytes arrive as one piece of 9, with the headers between them gone.
  EXPECT_EQ(got_, (std::vector<Delivery>{{"<packet/>", true}, {"second", true}}));
  EXPECT_EQ(Buffered(), "");
  EXPECT_TRUE(log_.Contains("CvlTransport: Calling callback for complete packet received, 9 bytes"));
}

// Empty frames may stand anywhere in a packet, its first included; the
// payloads after them are joined all the same.
TEST_F(CvlPacketStreamFramerTest, CompleteOnlyModeJoinsAPacketThatStartsWithEmptyFrames) {
  Make(true);
  ASSERT_TRUE(Feed(Header(0, 1) + Header(0, 1) + Frame("<pa", 1) + Header(0, 1) + Frame("cket/>") + Frame("next")));
  EXPECT_EQ(got_, (std::vector<Delivery>{{"<packet/>", true}, {"next", true}}));
  EXPECT_EQ(Buffered(), "");
}

// Empty frames add nothing to a packet's size, so the receive limit does
// not bound how many a peer sends: complete-only mode keeps none of them.
TEST_F(CvlPacketStreamFramerTest, CompleteOnlyModeKeepsNoEmptyFramesWhileAPacketIsUnfinished) {
  Make(true);
  // Just above the 9 payload bytes of the packet that is finished at the end, so anything counted
  // for the empty frames would break the limit.
  CvlPacketStreamFramerSetMaxPacket(&framer_, 10);
  std::string empties;
  for (int i = 0; i < 1000; ++i) empties += Header(0, 1);
  // The framer is not remade between the passes: the empty frames of the first pass and the "<pa"
  // of the second belong to the same packet.
  for (const std::string& start : {std::string(), Frame("<pa", 1)}) {
    SCOPED_TRACE(start.empty() ? "before the first payload" : "after it");
    ASSERT_TRUE(Feed(start));
    // 100 feeds of 1000 headers are 800,000 bytes, of which none may stay in the buffer.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(Feed(empties));
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of the bytes.
    EXPECT_TRUE(Buffered() == start) << Buffered().size() << " bytes kept";
  }
  // Even a header cut short behind them stays as it came.
  ASSERT_TRUE(Feed(empties + Header(0, 1).substr(0, 5)));
  // 11 bytes of the first frame and 5 of the cut header. Its length field is not whole yet, so it
  // cannot be dropped as empty.
  EXPECT_EQ(Buffered(), Frame("<pa", 1) + Header(0, 1).substr(0, 5));
  EXPECT_TRUE(got_.empty());
  ASSERT_TRUE(Feed(Header(0, 1).substr(5) + Frame("cket", 1) + empties + Frame("/>")));
  EXPECT_EQ(got_, (std::vector<Delivery>{{"<packet/>", true}}));
  EXPECT_EQ(Buffered(), "");
}

TEST_F(CvlPacketStreamFramerTest, TwoPacketsInOneChunkAreBothDeliveredAndErased) {
  for (bool completeOnly : {false, true}) {
    SCOPED_TRACE(completeOnly);
    Make(completeOnly);
    ASSERT_TRUE(Feed(Frame("first") + Frame("second")));
    EXPECT_EQ(got_, (std::vector<Delivery>{{"first", true}, {"second", true}}));
    EXPECT_EQ(Buffered(), "");
    // Destructed by hand so that the next Make starts from nothing, and the flag cleared so that
    // TearDown does not do it again.
    CvlPacketStreamFramerDestruct(&framer_);
    constructed_ = false;
    got_.clear();
  }
}

TEST_F(CvlPacketStreamFramerTest, MalformedHeadersFailTheReceive) {
  struct Row {
    const char* what;
    std::string bytes;
  };
  const Row rows[] = {
      {"third byte not 0", Header(1, 0, 1) + "x"},
      {"flag 2", Header(1, 2) + "x"},
      {"not LM", "LN" + Header(1).substr(2) + "x"},
      {"bad header after a good frame", Frame("ok") + Header(1, 2) + "x"},
  };
  for (bool completeOnly : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (completeOnly ? " complete-only" : " partial"));
      Make(completeOnly);
      // The log is shared by all passes, so it is cleared for the count of 1 to hold for this row
      // alone.
      log_.Clear();
      EXPECT_FALSE(Feed(row.bytes));
      EXPECT_EQ(log_.Count("CvlTransport: Malformed header on packet stream", norv::log::ERROR), 1);
      CvlPacketStreamFramerDestruct(&framer_);
      constructed_ = false;
      got_.clear();
    }
  }
}

TEST_F(CvlPacketStreamFramerTest, PacketsAboveTheReceiveLimitAreMalformed) {
  struct Row {
    bool completeOnly;
    std::string bytes;
    bool ok;
  };
  // Limit 10: a header announcing more fails before any payload is buffered.
  const Row rows[] = {
      {false, Header(10) + std::string(10, 'x'), true},
      {false, Header(11), false},
      {false, Header(0xFFFFFFFF), false},
      {false, Frame("123456", 1) + Frame("12345"), false},
      {true, Header(11), false},
      {true, Frame("123456", 1) + Header(5), false},
      {true, Frame("12345", 1) + Frame("12345"), true},
  };
  // The limit is for the payload of a whole packet: 6 + 5 = 11 fails though each frame is below
  // 10, while 5 + 5 = 10 just passes. After 6 bytes, Header(5) fails on its announcement, with no
  // payload sent.
  for (const Row& row : rows) {
    Make(row.completeOnly);
    CvlPacketStreamFramerSetMaxPacket(&framer_, 10);
    EXPECT_EQ(Feed(row.bytes), row.ok) << row.bytes.size() << (row.completeOnly ? " complete-only" : " partial");
    CvlPacketStreamFramerDestruct(&framer_);
    constructed_ = false;
  }
  // The default limit is 1 MiB.
  Make(false);
  EXPECT_FALSE(Feed(Header(1024 * 1024 + 1)));
}

// Finds the framer through userData, which holds the address of the enclosing
// CvlPacketStreamFramer.
void DestroyInCallback(CvlFramer* framer, const uint8_t*, size_t, bool, void* user) {
  CvlPacketStreamFramerDestruct(static_cast<CvlPacketStreamFramer*>(framer->userData));
  ++*static_cast<int*>(user);
}

TEST_F(CvlPacketStreamFramerTest, DestroyingTheFramerInsideTheCallbackEndsTheReceive) {
  for (bool completeOnly : {false, true}) {
    Make(completeOnly);
    constructed_ = false;  // the callback destroys it
    const std::string bytes = Frame("first") + Frame("second") + Frame("third");
    int calls = 0;
    EXPECT_TRUE(framer_.framer.receive(&framer_.framer, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       DestroyInCallback, &calls));
    // After the first callback the framer no longer exists, so receive must return without
    // touching it or going on to "second". It answers true, since the stream was not malformed.
    EXPECT_EQ(calls, 1);
  }
}

struct Sent {
  std::string bytes;
  size_t entries = 0;
  // Taken while the gather list is in use, which shows whether the list itself was allocated.
  size_t liveBytesDuringSend = 0;
  // Must be set before a send, because Sender asks it for the live bytes.
  CvlAllocator* alloc = nullptr;
  bool result = true;
};

// Copies the data during the call, as an allocated list is freed once the send is over. bytes is
// appended to while entries is overwritten, so one Sent can collect several sends as a single
// stream.
bool Sender(CvlFramer*, const CvlBuffer* list, size_t entries, void* context) {
  auto* sent = static_cast<Sent*>(context);
  sent->entries = entries;
  sent->liveBytesDuringSend = CvlTestAllocatorLiveBytes(sent->alloc);
  for (size_t i = 0; i < entries; ++i) sent->bytes.append(static_cast<const char*>(list[i].data), list[i].length);
  return sent->result;
}

TEST_F(CvlPacketStreamFramerTest, SendWritesHeaderAndBuffersAsOneGatherList) {
  Make(false);
  const std::string payload(300, 'p');
  CvlBuffer one = {payload.data(), payload.size()};
  Sent sent;
  sent.alloc = alloc_;
  ASSERT_TRUE(CvlPacketStreamFramerSend(&framer_.framer, &one, 1, true, Sender, &sent));
  EXPECT_EQ(sent.entries, 2u);
  // 300 is 0x12C, written in four bytes with the highest first. The explicit 8 keeps the string
  // from ending at the first zero byte.
  EXPECT_EQ(sent.bytes, std::string("\x4C\x4D\x00\x00\x00\x00\x01\x2C", 8) + payload);
  EXPECT_EQ(sent.liveBytesDuringSend, 0u);  // up to 15 buffers: no allocation

  std::vector<std::string> parts;
  std::vector<CvlBuffer> buffers;
  for (int i = 0; i < 20; ++i) parts.push_back(std::to_string(i) + ",");
  // The pointers are taken after parts has stopped growing, because growth moves the strings and
  // short ones carry their characters inside.
  for (const auto& p : parts) buffers.push_back({p.data(), p.size()});
  Sent many;
  many.alloc = alloc_;
  ASSERT_TRUE(CvlPacketStreamFramerSend(&framer_.framer, buffers.data(), buffers.size(), false, Sender, &many));
  // 20 buffers and the header. That is too many for the list that needs no allocation, so 21
  // entries are live during the send and none afterwards.
  EXPECT_EQ(many.entries, 21u);
  EXPECT_EQ(many.liveBytesDuringSend, 21 * sizeof(CvlBuffer));
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0);
  std::string joined;
  for (const auto& p : parts) joined += p;
  // Ten parts of 2 characters and ten of 3 make a length of 50; passing false for complete sets
  // flag 1.
  EXPECT_EQ(many.bytes, Header(static_cast<uint32_t>(joined.size()), 1) + joined);

  // The sender's answer is the result; no list, no send.
  Sent refused;
  refused.alloc = alloc_;
  refused.result = false;
  EXPECT_FALSE(CvlPacketStreamFramerSend(&framer_.framer, &one, 1, true, Sender, &refused));
  // Makes the next allocation fail. The 20 buffers need an allocated list, so the send returns
  // false before Sender is called and entries stays 0.
  CvlTestAllocatorFailAfter(alloc_, 0);
  Sent never;
  never.alloc = alloc_;
  EXPECT_FALSE(CvlPacketStreamFramerSend(&framer_.framer, buffers.data(), buffers.size(), true, Sender, &never));
  EXPECT_EQ(never.entries, 0u);
  CvlTestAllocatorNoFailure(alloc_);
}

TEST_F(CvlPacketStreamFramerTest, WhatOneFramerSendsAnotherReceives) {
  Make(true);
  CvlPacketStreamFramer sender;
  CvlPacketStreamFramerConstruct(&sender, false, alloc_);
  const std::string a = "<packet srcUri=\"scip:a\"/>", b = "<packet srcUri=\"scip:b\"/>";
  // Two buffers, but one frame: the split is for the gather list and does not show in the stream.
  CvlBuffer parts[] = {{a.data(), 10}, {a.data() + 10, a.size() - 10}};
  Sent sent;
  sent.alloc = alloc_;
  // Sent as not complete, so the receiver joins this payload with the next one and delivers a + b
  // as one packet.
  ASSERT_TRUE(CvlPacketStreamFramerSend(&sender.framer, parts, 2, false, Sender, &sent));
  CvlBuffer whole = {b.data(), b.size()};
  ASSERT_TRUE(CvlPacketStreamFramerSend(&sender.framer, &whole, 1, true, Sender, &sent));
  ASSERT_TRUE(Feed(sent.bytes));
  EXPECT_EQ(got_, (std::vector<Delivery>{{a + b, true}}));
  // Its memory is from alloc_ too, and TearDown knows nothing of this second framer.
  CvlPacketStreamFramerDestruct(&sender);
}

}  // namespace
