// The input side of the multiplexing engine: segments written by a real
// loopback server are read, handed to channel reads or stored for them.

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <string>

#include "support/HangLimit.h"
#include "transport/MuxFixture.h"
#include "transport/TcpConnectionImpl.h"

namespace {

using namespace norv::transport;
using transporttest::CompletionLog;
using transporttest::MuxFixture;
using transporttest::Segment;

class MuxReadLoopTest : public MuxFixture {
 protected:
  void SetUp() override {
    MuxFixture::SetUp();
    control3 = AddChannel(3, QOS_NORMAL);
    channel9 = AddChannel(9, QOS_NORMAL);
  }
  void Start() { engine->StartReading(stream, control, control->header); }
  // A read of channel 3 that completes once everything before it was read.
  void ExpectMarker(const std::string& payload) {
    engine->Read(control3, Buffer(100), markers.Reader("marker"));
    Flush();  // the read is pending before the data arrives
    peer->Write(Segment(3, payload));
    ASSERT_TRUE(markers.WaitCount(1));
    EXPECT_EQ(markers.Entries()[0].second.bytes, payload);
    EXPECT_EQ(markers.Entries()[0].second.status, IO_OK);
  }
  std::size_t Stored(unsigned short id) {
    std::size_t count = 0;
    OnPipeline([&] { count = control->GetIoBuffers().GetChannel(id)->receivedSegments.size(); });
    return count;
  }

  std::shared_ptr<transporttest::FakeChannel> control3;
  std::shared_ptr<transporttest::FakeChannel> channel9;
  CompletionLog reads;
  CompletionLog markers;
};

TEST_F(MuxReadLoopTest, SegmentWithoutAReaderIsStoredForTheNextRead) {
  Start();
  peer->Write(Segment(9, "abc"));
  ExpectMarker("x");
  ASSERT_EQ(Stored(9), 1u);

  std::size_t completedInsideRead = 99;
  OnPipeline([&] {
    engine->Read(channel9, Buffer(100), reads.Reader());
    completedInsideRead = reads.Entries().size();
  });
  EXPECT_EQ(completedInsideRead, 0u);  // the completion is posted
  ASSERT_TRUE(reads.WaitCount(1));
  const auto entries = reads.Entries();
  const auto& read = entries[0].second;
  EXPECT_EQ(read.count, 3u);
  EXPECT_EQ(read.bytes, "abc");
  EXPECT_EQ(read.status, IO_OK);
  EXPECT_EQ(Stored(9), 0u);
}

TEST_F(MuxReadLoopTest, PendingReadsTakeSegmentsInOrderWholeAndUnjoined) {
  Start();
  engine->Read(channel9, Buffer(100), reads.Reader("first"));
  engine->Read(channel9, Buffer(100), reads.Reader("second"));
  Flush();
  peer->Write(Segment(9, "one") + Segment(9, "two!"));
  ASSERT_TRUE(reads.WaitCount(2));
  const auto entries = reads.Entries();
  EXPECT_EQ(entries[0].first, "first");
  EXPECT_EQ(entries[0].second.bytes, "one");
  EXPECT_EQ(entries[1].first, "second");
  EXPECT_EQ(entries[1].second.bytes, "two!");
}

TEST_F(MuxReadLoopTest, ReadPostedBetweenAHeaderAndItsPayloadGetsThatSegment) {
  // The interleaving of a reader that posts its next read from the previous
  // completion: the read arrives after the header, before the payload.
  Start();
  const std::string first = Segment(9, "first");
  peer->Write(first.substr(0, 4));
  ASSERT_TRUE(log.handler().WaitFor("Got MUX header: ", std::chrono::seconds(60)));
  Flush();
  engine->Read(channel9, Buffer(100), reads.Reader("one"));
  Flush();
  peer->Write(first.substr(4) + Segment(9, "second"));
  ASSERT_TRUE(reads.WaitCount(1));
  EXPECT_EQ(reads.Entries()[0].second.bytes, "first");
  ExpectMarker("x");
  ASSERT_EQ(Stored(9), 1u);
  engine->Read(channel9, Buffer(100), reads.Reader("two"));
  ASSERT_TRUE(reads.WaitCount(2));
  EXPECT_EQ(reads.Entries()[1].second.bytes, "second");
}

TEST_F(MuxReadLoopTest, DeadChannelPayloadIsSkippedAndReadsOnItFail) {
  const auto dead = AddChannel(5, QOS_NORMAL);
  OnPipeline([&] { control->GetIoBuffers().channels.erase(5); });
  Start();
  peer->Write(Segment(5, "dead data"));
  ExpectMarker("alive");
  EXPECT_TRUE(log.Contains("SkipDeadChannelInput: Ignoring incoming data for dead MUX channel #5"));

  engine->Read(dead, Buffer(10), reads.Reader());
  ASSERT_TRUE(reads.WaitCount(1));
  EXPECT_EQ(reads.Entries()[0].second.status, IO_ERROR);
  EXPECT_EQ(reads.Entries()[0].second.count, 0u);
}

// A closed channel's number may be handed out again: a read of the old
// channel connection must not take the new channel's data.
TEST_F(MuxReadLoopTest, ClosedChannelWhoseNumberIsHandedOutAgainGetsNoneOfItsData) {
  const auto successor = AddChannel(9, QOS_NORMAL);
  channel9->Close();
  Start();
  engine->Read(channel9, Buffer(100), reads.Reader("old"));
  engine->Read(successor, Buffer(100), reads.Reader("new"));
  Flush();
  peer->Write(Segment(9, "first") + Segment(9, "second"));
  ASSERT_TRUE(reads.WaitCount(2));
  ExpectMarker("x");  // the second segment has been read by then
  const auto entries = reads.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "old");
  EXPECT_EQ(entries[0].second.status, IO_ERROR);
  EXPECT_EQ(entries[0].second.count, 0u);
  EXPECT_EQ(entries[1].first, "new");
  EXPECT_EQ(entries[1].second.bytes, "first");
  EXPECT_EQ(Stored(9), 1u);
}

struct FatalHeaderRow {
  const char* name;
  std::string bytes;
  const char* logged;
};

// ctest lists the case by its name.
void PrintTo(const FatalHeaderRow& row, std::ostream* out) { *out << row.name; }

class MuxFatalHeaderTest : public MuxReadLoopTest, public ::testing::WithParamInterface<FatalHeaderRow> {};

TEST_P(MuxFatalHeaderTest, ShutsTheMuxDownAndReadsNoFurther) {
  engine->Read(control3, Buffer(100), reads.Reader());
  Start();
  peer->Write(GetParam().bytes + Segment(3, "never"));
  ASSERT_TRUE(control->WaitClosed());
  Flush();
  EXPECT_EQ(stream->ReadExactelyCalls(), 1);  // the bad header only
  EXPECT_TRUE(reads.Entries().empty());
  EXPECT_TRUE(log.Contains(GetParam().logged));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MuxFatalHeaderTest,
    ::testing::Values(
        FatalHeaderRow{"LengthZero", std::string("\x00\x03\x00\x00", 4),
                       "_OnNextRead: Got a MUX header with no data-load. That's not valid! Will close this MUX "
                       "connection! :{MUX channel=3, segment_len=0} {MUX Control \"test MUX\"}"},
        FatalHeaderRow{"ChannelNeverEntered", Segment(10, "x").substr(0, 4),
                       "_OnNextRead: I think I saw an invalid MUX header: Totally Invalid MUX channel. From "
                       "connection {Connection \"TCP socket=test\"}. I will shut down this MUX: {MUX Control "
                       "\"test MUX\"}"}),
    [](const ::testing::TestParamInfo<FatalHeaderRow>& info) { return std::string(info.param.name); });

TEST_F(MuxReadLoopTest, RealTimeChannelsKeepThe512NewestUnreadSegments) {
  AddChannel(7, QOS_VOIP_RTP);
  AddChannel(8, QOS_NORMAL);
  Start();
  std::string bytes;
  for (int i = 0; i < 513; ++i) {
    const std::string payload = std::to_string(i);
    bytes += Segment(7, payload) + Segment(8, payload);
  }
  peer->Write(bytes);
  ExpectMarker("end");
  EXPECT_EQ(Stored(7), 512u);
  EXPECT_EQ(Stored(8), 513u);
  std::string oldestVoice;
  std::string oldestNormal;
  OnPipeline([&] {
    const auto& voice = control->GetIoBuffers().GetChannel(7)->receivedSegments.front();
    oldestVoice.assign(voice.data.data(), voice.size);
    const auto& normal = control->GetIoBuffers().GetChannel(8)->receivedSegments.front();
    oldestNormal.assign(normal.data.data(), normal.size);
  });
  EXPECT_EQ(oldestVoice, "1");
  EXPECT_EQ(oldestNormal, "0");
  EXPECT_EQ(log.Count("I will reduce the number of queued input buffers by dropping the oldest one."), 1);
}

TEST_F(MuxReadLoopTest, ReadSmallerThanAStoredSegmentFailsAndClosesTheChannel) {
  Start();
  peer->Write(Segment(9, std::string(150, 'p')) + Segment(9, "second"));
  ExpectMarker("x");
  engine->Read(channel9, Buffer(100), reads.Reader());
  ASSERT_TRUE(reads.WaitCount(1));
  Flush();
  EXPECT_EQ(reads.Entries()[0].second.status, IO_ERROR);
  EXPECT_EQ(reads.Entries()[0].second.count, 0u);
  EXPECT_EQ(engine->ClosedChannels(), std::vector<unsigned short>{9});
  EXPECT_EQ(Stored(9), 0u);
  EXPECT_TRUE(log.Contains("_Read: *** Buffer underrun. Have 100 bytes, but I need a buffer of 150 bytes!"));
}

TEST_F(MuxReadLoopTest, PendingReadSmallerThanTheSegmentKeepsTheStreamInStep) {
  engine->Read(channel9, Buffer(2), reads.Reader());
  Start();
  Flush();
  peer->Write(Segment(9, "hello"));
  ExpectMarker("next");
  ASSERT_TRUE(reads.WaitCount(1));
  Flush();
  EXPECT_EQ(reads.Entries()[0].second.status, IO_ERROR);
  EXPECT_EQ(reads.Entries()[0].second.count, 0u);
  EXPECT_EQ(engine->ClosedChannels(), std::vector<unsigned short>{9});
  EXPECT_TRUE(log.Contains("*** Buffer underrun. Have 2 bytes, but I need a buffer of 5 bytes!"));
}

TEST_F(MuxReadLoopTest, ChannelRemovedBetweenHeaderAndPayloadIsSkipped) {
  Start();
  const std::string segment = Segment(9, "abc");
  peer->Write(segment.substr(0, 4));
  ASSERT_TRUE(stream->WaitReadExactelyCalls(2));  // the payload read is under way
  OnPipeline([&] { control->GetIoBuffers().channels.erase(9); });
  peer->Write(segment.substr(4));
  ExpectMarker("after");
  EXPECT_TRUE(log.Contains("Ignoring incoming data for dead MUX channel #9"));
  EXPECT_EQ(control->Closes(), 0);
}

// A read that took a segment's header fails when the connection ends in
// its payload, whether its buffer fits the segment or not.
class MuxCutPayloadTest : public MuxReadLoopTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(MuxCutPayloadTest, ReadFailsWithTheConnection) {
  engine->Read(channel9, Buffer(GetParam()), reads.Reader());
  Start();
  Flush();
  peer->Write(Segment(9, "0123456789").substr(0, 8));
  ASSERT_TRUE(stream->WaitReadExactelyCalls(2));  // the payload read is under way
  peer->Close();
  ASSERT_TRUE(control->WaitClosed());
  // Answered behind the close, as a callback of its own.
  ASSERT_TRUE(reads.WaitCount(1));
  Flush();
  const auto entries = reads.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.status, IO_ERROR);
  EXPECT_EQ(entries[0].second.count, 0u);
}

// The destination's own close ends the connection after its pipeline has
// gone: the read still fails rather than wait for good.
TEST_P(MuxCutPayloadTest, ReadFailsWhenAClosedDestinationEndsTheConnection) {
  engine->Read(channel9, Buffer(GetParam()), reads.Reader());
  Start();
  Flush();
  peer->Write(Segment(9, "0123456789").substr(0, 8));
  ASSERT_TRUE(stream->WaitReadExactelyCalls(2));  // the payload read is under way
  OnPipeline([&] {
    control->RefusePipeline();
    stream->Close();
  });
  ASSERT_TRUE(reads.WaitCount(1));
  const auto entries = reads.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.status, IO_ERROR);
  EXPECT_EQ(entries[0].second.count, 0u);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, MuxCutPayloadTest, ::testing::Values(100, 2));

TEST_F(MuxReadLoopTest, FailuresShutTheMuxDown) {
  engine->Read(channel9, Buffer(100), [](const Buffer&, unsigned, IoStatus) { throw std::runtime_error("reader"); });
  Start();
  Flush();
  peer->Write(Segment(9, "abc"));
  ASSERT_TRUE(control->WaitClosed());
  EXPECT_TRUE(log.Contains("_OnNextRead2: Caught exception from callback: reader"));

  // A second loop on the same MUX ends with the connection.
  peer->Close();
  Start();
  ASSERT_TRUE(log.WaitFor("_OnNextRead: Got error on read from a dead connection"));
  // The close follows the log line on the pipeline.
  EXPECT_TRUE(control->WaitClosed(2));
}

// The same loop over a real TCP server connection, whose receives run
// ahead: segments that arrive together are handed out from what one
// receive brought, inside one completion.
class MuxHeldReadTest : public MuxReadLoopTest {
 protected:
  void SetUp() override {
    MuxReadLoopTest::SetUp();
    tcp = std::make_shared<norv::transport::impl::TcpConnectionImpl>(pipeline->GetIoService(), "TCP");
    auto connected = std::make_shared<std::promise<bool>>();
    OnPipeline([&] { tcp->Connect("127.0.0.1", server.port(), [connected](bool ok) { connected->set_value(ok); }); });
    auto result = connected->get_future();
    ASSERT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
    ASSERT_TRUE(result.get());
    ASSERT_TRUE(server.Accept());
    OnPipeline([&] { control->connection = tcp; });
  }
  void TearDown() override {
    OnPipeline([this] { tcp->Close(); });
    MuxReadLoopTest::TearDown();
  }
  void StartTcp() { engine->StartReading(tcp, control, control->header); }
  // Waits for the marker read of channel 3, which completes once everything
  // written before it was read.
  void WaitMarker(const std::string& payload) {
    ASSERT_TRUE(markers.WaitCount(1));
    EXPECT_EQ(markers.Entries()[0].second.bytes, payload);
  }

  transporttest::LoopbackPeer server;
  std::shared_ptr<norv::transport::impl::TcpConnectionImpl> tcp;
};

TEST_F(MuxHeldReadTest, SegmentsArrivingTogetherReachEveryChannelInOrder) {
  AddChannel(5, QOS_NORMAL);
  OnPipeline([&] { control->GetIoBuffers().channels.erase(5); });
  engine->Read(channel9, Buffer(100), reads.Reader("waiting"));
  engine->Read(control3, Buffer(100), markers.Reader("marker"));
  StartTcp();
  Flush();
  server.Write(Segment(9, "one") + Segment(5, "dead") + Segment(9, "two") + Segment(9, "three") + Segment(3, "end"));
  WaitMarker("end");
  ASSERT_EQ(reads.Entries().size(), 1u);
  EXPECT_EQ(reads.Entries()[0].second.bytes, "one");
  EXPECT_TRUE(log.Contains("Ignoring incoming data for dead MUX channel #5"));
  ASSERT_EQ(Stored(9), 2u);
  engine->Read(channel9, Buffer(100), reads.Reader("later"));
  engine->Read(channel9, Buffer(100), reads.Reader("last"));
  ASSERT_TRUE(reads.WaitCount(3));
  EXPECT_EQ(reads.Entries()[1].second.bytes, "two");
  EXPECT_EQ(reads.Entries()[2].second.bytes, "three");
}

TEST_F(MuxHeldReadTest, ReaderThatClosesItsChannelMidBurstKeepsTheStreamInStep) {
  // The reader's completion removes its channel, as the channel's close
  // does on the pipeline: the channel's next segment in the same receive
  // is skipped, and the segments after it still arrive.
  engine->Read(channel9, Buffer(100), [this](const Buffer&, unsigned, IoStatus) {
    control->GetIoBuffers().channels.erase(9);
  });
  engine->Read(control3, Buffer(100), markers.Reader("marker"));
  StartTcp();
  Flush();
  server.Write(Segment(9, "one") + Segment(9, "late") + Segment(3, "end"));
  WaitMarker("end");
  EXPECT_TRUE(log.Contains("Ignoring incoming data for dead MUX channel #9"));
  EXPECT_EQ(control->Closes(), 0);
}

// The server connection is closed after the receive of a segment's payload
// has completed but before its completion has run: the read that the
// segment's header took off its channel's queue still gets the payload,
// rather than wait for good.
TEST_F(MuxHeldReadTest, ReaderWhosePayloadArrivedJustBeforeACloseGetsIt) {
  const std::string segment = Segment(9, "0123456789");
  engine->Read(channel9, Buffer(100), reads.Reader());
  // Handed its segment just before channel 9's header, channel 3's reader
  // lets the payload arrive and queues the close: the payload's receive,
  // started once this reader has returned, completes at once, and its
  // completion runs behind the close.
  engine->Read(control3, Buffer(100), [this, &segment](const Buffer&, unsigned, IoStatus) {
    server.Write(segment.substr(4));
    // Until the payload can be received (the text names the descriptor).
    const std::string text = tcp->ToString();
    pollfd readable{std::stoi(text.substr(text.find('=') + 1)), POLLIN, 0};
    ::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kHangLimit).count()));
    pipeline->Post([this] { tcp->Close(); });
  });
  StartTcp();
  Flush();
  server.Write(Segment(3, "m") + segment.substr(0, 4));
  ASSERT_TRUE(reads.WaitCount(1));
  Flush();
  const auto entries = reads.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.status, IO_OK);
  EXPECT_EQ(entries[0].second.bytes, "0123456789");
}

TEST_F(MuxHeldReadTest, ThrowingReaderMidBurstShutsTheMuxDownAndHandsOutNoMore) {
  engine->Read(channel9, Buffer(100), [](const Buffer&, unsigned, IoStatus) { throw std::runtime_error("reader"); });
  engine->Read(control3, Buffer(100), markers.Reader("never"));
  StartTcp();
  Flush();
  server.Write(Segment(9, "one") + Segment(3, "two"));
  ASSERT_TRUE(control->WaitClosed());
  Flush();
  EXPECT_TRUE(markers.Entries().empty());
  EXPECT_TRUE(log.Contains("_OnNextRead2: Caught exception from callback: reader"));
}

}  // namespace
