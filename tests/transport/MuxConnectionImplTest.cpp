// Channel connections over the real multiplexing engine and a loopback
// server: what a write puts on the wire, local completion of writes a segment
// cannot carry, closing once, reads and their failing callbacks.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log/Exception.h"
#include "support/HangLimit.h"
#include "transport/MuxConnectionImpl.h"
#include "transport/MuxFixture.h"

namespace {

using namespace norv::transport;
using norv::transport::impl::MuxConnectionImpl;
using transporttest::CompletionLog;
using transporttest::MuxFixture;
using transporttest::Segment;

// Tests that need the channel to be found by its number go through Open(); those that only look at
// the object itself can construct one directly, without a table entry.
class MuxConnectionImplTest : public MuxFixture {
 protected:
  // A channel connection entered in the destination's table.
  std::shared_ptr<MuxConnectionImpl> Open(unsigned short id, QosClass qos = QOS_NORMAL) {
    auto connection = std::make_shared<MuxConnectionImpl>(engine.get(), control, id, nullptr, "10.0.0.1:5",
                                                          "10.0.0.2:6", qos);
    auto record = std::make_shared<Channel>();
    record->connection = connection;
    record->number = id;
    OnPipeline([&] { control->GetIoBuffers().AddChannel(id, record); });
    return connection;
  }

  CompletionLog completions;
};

// The three pieces hold 10 + 20 + 30 = 60 bytes, hence 3C in the header's length field, and 64
// bytes on the wire with the header.
TEST_F(MuxConnectionImplTest, WriteSendsOneSegmentBehindAHeaderAndCompletesWithIt) {
  auto channel = Open(5);
  const std::string a(10, 'a'), b(20, 'b'), c(30, 'c');
  ConstBuffer data({boost::asio::buffer(a), boost::asio::buffer(b), boost::asio::buffer(c)}, nullptr);

  ConstBuffer completed;
  // Orders the two threads: the callback stores completed before set_value, and the test reads it
  // only once the future is ready, so no lock is needed.
  std::promise<IoStatus> done;
  channel->Write(data, [&](const ConstBuffer& written, IoStatus status) {
    completed = written;
    done.set_value(status);
  });

  // The explicit length 4 is required because the header begins with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(peer->Read(64), std::string("\x00\x05\x00\x3C", 4) + a + b + c);
  auto outcome = done.get_future();
  ASSERT_EQ(outcome.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(outcome.get(), IO_OK);
  // The callback gets the buffer as sent, with the header as a piece of its own before the three
  // data pieces.
  ASSERT_EQ(completed.PieceCount(), 4u);
  EXPECT_EQ(std::string(static_cast<const char*>(completed.begin()->data()), completed.begin()->size()),
            std::string("\x00\x05\x00\x3C", 4));
  EXPECT_EQ(completed.ToString().substr(4), a + b + c);
}

// An empty write counts as done and reports IO_OK, while 65536 bytes, one more than the 16-bit
// length can express, report IO_ERROR. The entries are checked by index, so the completions must
// also arrive in the order of the writes.
TEST_F(MuxConnectionImplTest, EmptyAndOversizedWritesCompleteWithoutReachingTheServer) {
  auto channel = Open(5);
  const std::string tooLong(65536, 'x');
  channel->Write(ConstBuffer(std::string(), true), completions.Writer("empty"));
  channel->Write(ConstBuffer(tooLong, false), completions.Writer("too long"));
  ASSERT_TRUE(completions.WaitCount(2));
  const auto entries = completions.Entries();
  EXPECT_EQ(entries[0].first, "empty");
  EXPECT_EQ(entries[0].second.status, IO_OK);
  EXPECT_EQ(entries[1].first, "too long");
  EXPECT_EQ(entries[1].second.status, IO_ERROR);

  // The largest segment still goes out, and it is the first thing the server sees.
  const std::string largest(65535, 'y');
  channel->Write(ConstBuffer(largest, true), completions.Writer("largest"));
  // Had either earlier write put bytes on the wire, they would come first here and break the
  // match. Comparing inside EXPECT_TRUE keeps a failure from printing both 65539-byte strings.
  EXPECT_TRUE(peer->Read(4 + largest.size()) == Segment(5, largest));
  ASSERT_TRUE(completions.WaitCount(3));
  EXPECT_EQ(completions.Entries()[2].second.status, IO_OK);
}

// Four threads race to close, and a fifth call follows once they have joined; the engine must
// still have recorded channel 7 a single time.
TEST_F(MuxConnectionImplTest, CloseFromSeveralThreadsTellsTheEngineOnce) {
  auto channel = Open(7);
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { channel->Close(); });
  for (auto& closer : closers) closer.join();
  channel->Close();
  EXPECT_FALSE(channel->IsOpen());
  EXPECT_EQ(engine->ClosedChannels(), std::vector<unsigned short>{7});
}

// Built without Open(), so no table record is made for it and the end of the block drops the
// test's own reference while the channel is still open. Destruction alone then has to report
// number 9 to the engine.
TEST_F(MuxConnectionImplTest, DroppedWhileOpenClosesByChannelNumber) {
  {
    auto channel = std::make_shared<MuxConnectionImpl>(engine.get(), control, 9, nullptr, "", "", QOS_BULK);
  }
  EXPECT_EQ(engine->ClosedChannels(), std::vector<unsigned short>{9});
}

// Both calls must throw the exception type tied to this class. The texts are compared in full, so
// their spelling here has to match the thrown ones letter for letter.
TEST_F(MuxConnectionImplTest, UnsupportedOperationsThrowWithTheirTexts) {
  auto channel = Open(5);
  bool called = false;
  try {
    channel->ReadExactely(Buffer(10), [&](const Buffer&, unsigned, IoStatus) { called = true; });
    FAIL() << "ReadExactely returned";
  } catch (const norv::ExceptionBase<MuxConnectionImpl>& e) {
    EXPECT_STREQ(e.what(), "Not implemented");
  }
  try {
    channel->SetClearToSend(false);
    FAIL() << "SetClearToSend returned";
  } catch (const norv::ExceptionBase<MuxConnectionImpl>& e) {
    EXPECT_STREQ(e.what(), "Unexpecded use of method SetClearToSend()");
  }
  Flush();
  // Looked at only after Flush(), so the check also covers a callback that was queued before the
  // throw.
  EXPECT_FALSE(called);
  EXPECT_TRUE(log.Contains("Throwing up at norv::transport::impl::MuxConnectionImpl::ReadExactely in file"));
}

TEST_F(MuxConnectionImplTest, DescribesItself) {
  auto channel = Open(12, QOS_VOIP_RTP);
  // Channel 0 with empty endpoints shows that neither is rejected or replaced by a default.
  auto controlChannel = std::make_shared<MuxConnectionImpl>(engine.get(), control, 0, nullptr, "", "", QOS_SIGNALING);
  EXPECT_EQ(channel->ToString(), "MUX[12]-->test MUX");
  EXPECT_EQ(channel->GetName(), "MUX");
  EXPECT_EQ(channel->GetType(), TRANSPORT_MUX);
  EXPECT_EQ(channel->GetQos(), QOS_VOIP_RTP);
  EXPECT_TRUE(channel->IsClearToSend());
  EXPECT_EQ(channel->GetLocalEndpoint(), "10.0.0.1:5");
  channel->SetRemoteEndpoint("10.9.9.9:1");
  EXPECT_EQ(channel->GetRemoteEndpoint(), "10.9.9.9:1");
  EXPECT_EQ(controlChannel->GetChannelId(), 0);
  EXPECT_EQ(controlChannel->GetLocalEndpoint(), "");
  controlChannel->Close();
}

// The exception must stop at the connection: it is logged with its text, and the channel stays
// usable for another read.
TEST_F(MuxConnectionImplTest, AThrowingReadCallbackIsLoggedAndTheNextReadStillCompletes) {
  auto channel = Open(3);
  engine->StartReading(stream, control, control->header);
  channel->Read(Buffer(100), [](const Buffer&, unsigned, IoStatus) { throw std::runtime_error("reader broke"); });
  peer->Write(Segment(3, "one"));
  // Waiting for the log line proves that the first callback has taken "one" before the second read
  // is issued, so that read can only be answered by "two".
  ASSERT_TRUE(log.WaitFor("norv::transport::impl::MuxConnectionImpl::OnRead: Caught exception from onRead: reader broke"));

  channel->Read(Buffer(100), completions.Reader());
  peer->Write(Segment(3, "two"));
  ASSERT_TRUE(completions.WaitCount(1));
  EXPECT_EQ(completions.Entries()[0].second.bytes, "two");
  EXPECT_EQ(completions.Entries()[0].second.status, IO_OK);
}

// Reads, writes and connects issued after the engine is released must still report failure through
// their callbacks, since a caller waiting for one would otherwise never go on.
TEST_F(MuxConnectionImplTest, EveryOperationCallsBackOnceWhenTheEngineIsGone) {
  auto channel = Open(4);
  // Has to come after Open(), which passes engine.get() to the new connection.
  engine.reset();
  channel->Read(Buffer(10), completions.Reader("read"));
  channel->Write(ConstBuffer(std::string("abc"), true), completions.Writer("write"));
  std::promise<bool> connected;
  channel->Connect("10.0.0.9", 7, [&connected](bool ok) { connected.set_value(ok); });

  ASSERT_TRUE(completions.WaitCount(2));
  auto outcome = connected.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  Flush();
  const auto entries = completions.Entries();
  // The wait above shows that two completions came; counting again after Flush() catches an
  // operation that called back a second time.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) EXPECT_EQ(entry.second.status, IO_ERROR) << entry.first;
}

}  // namespace
