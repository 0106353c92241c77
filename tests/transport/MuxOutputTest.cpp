// The output side of the multiplexing engine over a real loopback socket:
// what the server receives, in which order, and what each writer is told.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/HangLimit.h"
#include "transport/AllocationFailure.h"
#include "transport/MuxFixture.h"

namespace {

using namespace norv::transport;
using transporttest::Completion;
using transporttest::CompletionLog;
using transporttest::MuxFixture;
using transporttest::Segment;

// Nanoseconds, and atomic because the clock may be read on another thread than the one setting it.
// The value outlives a test, so each test that installs FakeClock sets it before its first write.
std::atomic<std::int64_t> g_nowNs{0};
std::int64_t FakeClock() { return g_nowNs.load(); }
constexpr std::int64_t kMs = 1000000;

class MuxOutputTest : public MuxFixture {
 protected:
  void TearDown() override {
    MuxFixture::TearDown();
    // Done after the base TearDown has stopped the pipeline, so the clock does not change under
    // work that is still running there.
    norv::Timestamp::SetClock(nullptr);
  }

  // Tags and statuses of the completions, in arrival order.
  static std::vector<std::pair<std::string, IoStatus>> Outcomes(CompletionLog& completions) {
    // Payloads are left out so that a failed order comparison prints only tags and statuses.
    std::vector<std::pair<std::string, IoStatus>> outcomes;
    for (const auto& [tag, completion] : completions.Entries()) outcomes.emplace_back(tag, completion.status);
    return outcomes;
  }

  CompletionLog completions;
};

// Scheduling must not depend on whether its trace lines are written.
class MuxPriorityTest : public MuxOutputTest, public ::testing::WithParamInterface<int> {};

// "first" finds the connection idle and leaves at once. The other four wait, and although bulk was
// written before them and signaling last, they must leave as signaling, the two normal ones in
// their own order, then bulk.
TEST_P(MuxPriorityTest, ClassesAreServedInStrictOrderOneSegmentPerCompletion) {
  log.SetLevel(GetParam());
  const auto normal = AddChannel(3, QOS_NORMAL);
  const auto signaling = AddChannel(1, QOS_SIGNALING);
  const auto bulk = AddChannel(5, QOS_BULK);
  bool busyAfterFirst = false;
  // All on the worker, so the first segment is in flight while the others
  // are queued behind it.
  OnPipeline([&] {
    engine->Write(normal, MakeSegment(3, "first"), completions.Writer("first"));
    // Read before the task ends: once the worker is free the first write may complete, and the
    // socket would look idle again.
    busyAfterFirst = !stream->IsClearToSend();
    engine->Write(bulk, MakeSegment(5, "bulk"), completions.Writer("bulk"));
    engine->Write(normal, MakeSegment(3, "normal-1"), completions.Writer("normal-1"));
    engine->Write(normal, MakeSegment(3, "normal-2"), completions.Writer("normal-2"));
    engine->Write(signaling, MakeSegment(1, "sig"), completions.Writer("sig"));
  });
  // Guards the premise of the test: had the socket stayed free, the segments would have left in
  // the order written and the class order would not have been exercised.
  EXPECT_TRUE(busyAfterFirst);

  const std::string expected = Segment(3, "first") + Segment(1, "sig") + Segment(3, "normal-1") +
                               Segment(3, "normal-2") + Segment(5, "bulk");
  EXPECT_EQ(peer->Read(expected.size()), expected);
  ASSERT_TRUE(completions.WaitCount(5));
  const std::vector<std::pair<std::string, IoStatus>> order = {
      {"first", IO_OK}, {"sig", IO_OK}, {"normal-1", IO_OK}, {"normal-2", IO_OK}, {"bulk", IO_OK}};
  EXPECT_EQ(Outcomes(completions), order);
  // The writer gets back what it wrote, header included.
  EXPECT_EQ(completions.Entries()[1].second.bytes, Segment(1, "sig"));
}

INSTANTIATE_TEST_SUITE_P(LogLevels, MuxPriorityTest, ::testing::Values(norv::log::TRACE4, norv::log::INFO),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(norv::log::LogLevelName(info.param));
                         });

// The age limit is strict: more than 1000 ms is dropped, exactly 1000 ms still goes out. "old" is
// queued at 1000 ms and "limit" at 1001 ms, so at 2001 ms they fall on either side of it.
TEST_F(MuxOutputTest, RealTimeSegmentOlderThanASecondIsDroppedWithAnError) {
  norv::Timestamp::SetClock(&FakeClock);
  const auto normal = AddChannel(3, QOS_NORMAL);
  const auto voice = AddChannel(7, QOS_VOIP_RTP);
  OnPipeline([&] {
    g_nowNs = 0;
    // Occupies the connection so that the voice segments have to wait in their queue and can age
    // there.
    engine->Write(normal, MakeSegment(3, "busy"), completions.Writer("busy"));
    g_nowNs = 1000 * kMs;
    engine->Write(voice, MakeSegment(7, "old"), completions.Writer("old"));
    g_nowNs = 1001 * kMs;
    engine->Write(voice, MakeSegment(7, "limit"), completions.Writer("limit"));
    // This pass finds "old" 1001 ms old and "limit" exactly 1000 ms old.
    g_nowNs = 2001 * kMs;
    // The clock stays at 2001 ms from here on, so "limit" does not grow too old while it waits for
    // "busy" to complete.
    engine->Write(voice, MakeSegment(7, "fresh"), completions.Writer("fresh"));
  });
  const std::string expected = Segment(3, "busy") + Segment(7, "limit") + Segment(7, "fresh");
  EXPECT_EQ(peer->Read(expected.size()), expected);
  ASSERT_TRUE(completions.WaitCount(4));
  // "old" is reported first because the drop happens while this task still holds the worker; the
  // completion of "busy" has to wait until the task ends.
  const std::vector<std::pair<std::string, IoStatus>> order = {
      {"old", IO_ERROR}, {"busy", IO_OK}, {"limit", IO_OK}, {"fresh", IO_OK}};
  EXPECT_EQ(Outcomes(completions), order);
  // The total of 3 covers the voice segments only; "busy" went through the normal class.
  EXPECT_TRUE(log.Contains("Dropped 1 [UDP] data-packages out of a total of 3"));
}

// Covers a channel closed before its write and one closed while its segment waits. Both writers
// must hear IO_CLOSED, and the open channel's segments must pass around them undisturbed.
TEST_F(MuxOutputTest, WritesOfClosedChannelsCompleteClosedAndAreNeverSent) {
  const auto open = AddChannel(3, QOS_NORMAL);
  const auto closedBefore = AddChannel(4, QOS_NORMAL);
  const auto closedWhileQueued = AddChannel(5, QOS_NORMAL);
  closedBefore->Close();
  OnPipeline([&] {
    engine->Write(open, MakeSegment(3, "busy"), completions.Writer("busy"));
    engine->Write(closedWhileQueued, MakeSegment(5, "queued"), completions.Writer("queued"));
    closedWhileQueued->Close();
    engine->Write(closedBefore, MakeSegment(4, "late"), completions.Writer("late"));
    engine->Write(open, MakeSegment(3, "after"), completions.Writer("after"));
  });
  ASSERT_TRUE(completions.WaitCount(4));
  // "late" comes before "queued" although it was written after it, so a write on a closed channel
  // is answered without waiting its turn in the queue. Both precede "busy", whose completion needs
  // the worker this task occupies.
  const std::vector<std::pair<std::string, IoStatus>> order = {
      {"late", IO_CLOSED}, {"queued", IO_CLOSED}, {"busy", IO_OK}, {"after", IO_OK}};
  EXPECT_EQ(Outcomes(completions), order);
  // Marks the end of the stream. Had "queued" or "late" been sent, their bytes would sit ahead of
  // this segment and the exact read below would differ, so no timed wait for silence is needed.
  engine->Write(open, MakeSegment(3, "end"), completions.Writer("end"));
  const std::string expected = Segment(3, "busy") + Segment(3, "after") + Segment(3, "end");
  EXPECT_EQ(peer->Read(expected.size()), expected);
}

// Checks both edges of the 16-bit length field. The 65536-byte payload reaches the engine with a
// length field that wrapped to 0, so its true size shows only in the buffer.
TEST_F(MuxOutputTest, SegmentsOutsideOneTo65535PayloadBytesFailAndSendNothing) {
  const auto channel = AddChannel(3, QOS_NORMAL);
  const std::string largest(65535, 'L');
  engine->Write(channel, MakeSegment(3, ""), completions.Writer("empty"));
  engine->Write(channel, MakeSegment(3, std::string(65536, 'X')), completions.Writer("too-large"));
  engine->Write(channel, MakeSegment(3, largest), completions.Writer("largest"));
  ASSERT_TRUE(completions.WaitCount(3));
  const std::vector<std::pair<std::string, IoStatus>> order = {
      {"empty", IO_ERROR}, {"too-large", IO_ERROR}, {"largest", IO_OK}};
  EXPECT_EQ(Outcomes(completions), order);
  const std::string expected = Segment(3, largest);
  // Compared as a bool so that a failure does not print two strings of more than 65535 bytes.
  // Since "largest" is the first thing read, the two rejected segments left no bytes behind.
  EXPECT_EQ(peer->Read(expected.size()) == expected, true);
  EXPECT_TRUE(log.Contains("_Write: Caught exception while writing: "));
}

// "busy" is already with the connection and still succeeds. "a" and "b" find no connection when
// their turn comes, and each must fail once and leave the queue, or they would be tried again on
// later passes.
TEST_F(MuxOutputTest, UnroutableSegmentsCompleteOnceAndLeaveTheirQueue) {
  const auto channel = AddChannel(3, QOS_NORMAL);
  OnPipeline([&] {
    engine->Write(channel, MakeSegment(3, "busy"), completions.Writer("busy"));
    engine->Write(channel, MakeSegment(3, "a"), completions.Writer("a"));
    engine->Write(channel, MakeSegment(3, "b"), completions.Writer("b"));
    // The MUX loses its server connection while both wait.
    control->connection.reset();
  });
  ASSERT_TRUE(completions.WaitCount(3));
  // A Flush covers only what was posted before it. The second one also covers work posted while
  // the first was under way, so a repeated completion would show up in the comparison below.
  Flush();
  Flush();
  const std::vector<std::pair<std::string, IoStatus>> order = {{"busy", IO_OK}, {"a", IO_ERROR}, {"b", IO_ERROR}};
  EXPECT_EQ(Outcomes(completions), order);
  // Starts at a value the queue cannot have here, so a task that did not run is not mistaken for
  // an empty queue.
  std::size_t left = 99;
  OnPipeline([&] { left = control->GetIoBuffers().outputQueues[QOS_NORMAL].size(); });
  EXPECT_EQ(left, 0u);
  // One line per waiting segment: a count above 2 would mean that one of them was tried again.
  EXPECT_EQ(log.Count("Caught exception while sending buffer: No connections"), 2);
}

// The send side is shut before the first write, so "lost" fails in the socket rather than in the
// engine's own checks. "waiting" is queued behind it and is expected to get no completion once the
// MUX shuts down.
TEST_F(MuxOutputTest, FailedServerWriteReportsErrorAndShutsTheMuxDown) {
  const auto channel = AddChannel(3, QOS_NORMAL);
  OnPipeline([&] {
    stream->ShutdownSend();
    engine->Write(channel, MakeSegment(3, "lost"), completions.Writer("lost"));
    engine->Write(channel, MakeSegment(3, "waiting"), completions.Writer("waiting"));
  });
  ASSERT_TRUE(completions.WaitCount(1));
  // Waited for separately, because the writer's report alone does not show that the control has
  // been closed too.
  ASSERT_TRUE(control->WaitClosed());
  // Gives a wrong completion of "waiting" the chance to arrive before the log is compared.
  Flush();
  const std::vector<std::pair<std::string, IoStatus>> order = {{"lost", IO_ERROR}};
  EXPECT_EQ(Outcomes(completions), order);
  EXPECT_TRUE(log.Contains("OnWritten: Got IO status 1 on connection {Connection \"TCP socket=test\"}"));
}

TEST_F(MuxOutputTest, WriteHandedOverGoesOutAndCompletesThoughTheEngineIsGoneBeforeItIsQueued) {
  const auto channel = AddChannel(3, QOS_NORMAL);
  // The worker waits until the engine is gone, so the write handed over
  // from this thread is queued only afterwards.
  std::promise<void> engineGone;
  auto gone = engineGone.get_future();
  // Blocks the worker, and with it the queueing of the write below. The wait is bounded, so the
  // pipeline can still be stopped if the test ends before setting the promise.
  pipeline->Post([&gone] { gone.wait_for(testsupport::kHangLimit); });
  engine->Write(channel, MakeSegment(3, "late"), completions.Writer("late"));
  // Drops the fixture's reference while the write is still on its way to the worker. TearDown does
  // not use the engine, so leaving it null is fine.
  engine.reset();
  engineGone.set_value();

  ASSERT_TRUE(completions.WaitCount(1));
  const std::vector<std::pair<std::string, IoStatus>> order = {{"late", IO_OK}};
  EXPECT_EQ(Outcomes(completions), order);
  EXPECT_EQ(peer->Read(Segment(3, "late").size()), Segment(3, "late"));
}

// A write handed over to a destination whose pipeline has stopped is
// dropped at once: nothing keeps the channel, the data or the completion.
TEST_F(MuxOutputTest, WriteHandedOverAfterItsPipelineStoppedIsDroppedAtOnce) {
  // A second pipeline, so the fixture's own one keeps running for the OnPipeline calls in
  // TearDown.
  const auto stopped = engine->CreatePipeline();
  stopped->Stop();
  auto stoppedControl = std::make_shared<transporttest::FakeMuxControl>(stopped);
  auto channel = std::make_shared<transporttest::FakeChannel>(stoppedControl, 3, QOS_NORMAL);
  std::weak_ptr<transporttest::FakeChannel> channelWatch = channel;
  // Lives in the completion callback alone once it is moved there, so its expiry shows that the
  // callback itself was destroyed.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> completionWatch = token;
  bool completed = false;
  // Channel and token are moved in, which leaves the test without a reference to either. The
  // temporaries made for the call die at the end of this statement, so anything still alive
  // afterwards is being kept by the engine or the stopped pipeline.
  engine->Write(std::move(channel), MakeSegment(3, "late"),
                [token = std::move(token), &completed](const ConstBuffer&, IoStatus) { completed = true; });
  // Checked without any wait or Flush: the release must have happened by the time Write returned.
  EXPECT_TRUE(channelWatch.expired());
  EXPECT_TRUE(completionWatch.expired());
  // Dropped means silent here: the callback is destroyed without being called.
  EXPECT_FALSE(completed);
}

// A server connection whose first write completes only when the test says
// so and whose later writes complete inside the call, as a connection that
// writes at once may.
class HeldThenAtOnce : public transporttest::ConnectionDouble<NorvTransport::StreamConnection> {
 public:
  HeldThenAtOnce() : ConnectionDouble(TRANSPORT_TCP, "TCP", "at once") {}
  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override {
    written += buffer.ToString();
    // heldOne stays true after CompleteHeld, so one write in the object's life is held and those
    // after it complete inside the call.
    if (!heldOne) {
      heldOne = true;
      held = callback;
      heldData = buffer;
      return;
    }
    // Enters the engine's completion code while the engine is still inside this Write, which is
    // the nesting the test is after.
    callback(buffer, IO_OK);
  }
  // As a real connection, lets go of the callback it completes: the
  // callback holds the engine, which holds this connection.
  void CompleteHeld() {
    // Emptied before the call, so no reference to the callback remains in this object while it
    // runs or after it returns.
    const WriteCallback callback = std::move(held);
    held = nullptr;
    callback(heldData, IO_OK);
  }

  std::string written;
  bool heldOne = false;
  WriteCallback held;
  ConstBuffer heldData;
};

// "first" is held while three segments queue up. Releasing it starts a write that completes before
// it returns, so the engine is re-entered with segments still queued; it must neither skip, repeat
// nor reorder them.
TEST_F(MuxOutputTest, QueuedSegmentsLeaveInOrderWhenWritesCompleteInsideTheCall) {
  auto atOnce = std::make_shared<HeldThenAtOnce>();
  OnPipeline([&] { control->connection = atOnce; });
  const auto normal = AddChannel(3, QOS_NORMAL);
  const auto signaling = AddChannel(1, QOS_SIGNALING);
  OnPipeline([&] {
    engine->Write(normal, MakeSegment(3, "first"), completions.Writer("first"));
    engine->Write(normal, MakeSegment(3, "second"), completions.Writer("second"));
    engine->Write(normal, MakeSegment(3, "third"), completions.Writer("third"));
    engine->Write(signaling, MakeSegment(1, "sig"), completions.Writer("sig"));
    atOnce->CompleteHeld();
  });
  ASSERT_TRUE(completions.WaitCount(4));
  const std::vector<std::pair<std::string, IoStatus>> order = {
      {"first", IO_OK}, {"sig", IO_OK}, {"second", IO_OK}, {"third", IO_OK}};
  EXPECT_EQ(Outcomes(completions), order);
  // written is filled on the pipeline, so it is compared there rather than from the test thread.
  OnPipeline([&] {
    EXPECT_EQ(atOnce->written, Segment(3, "first") + Segment(1, "sig") + Segment(3, "second") + Segment(3, "third"));
  });
}

// A server connection that holds every write until the test completes it
// and keeps what each write carried; it may refuse the next write by
// throwing, as a connection whose socket is gone does.
class HeldWrites : public transporttest::ConnectionDouble<NorvTransport::StreamConnection> {
 public:
  HeldWrites() : ConnectionDouble(TRANSPORT_TCP, "TCP", "held") {}
  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override {
    // Throws before anything is recorded, so a refused write appears in neither writes nor held.
    // The flag clears itself, and the next attempt is accepted.
    if (refuseNext) {
      refuseNext = false;
      throw std::runtime_error("refused");
    }
    writes.push_back(buffer.ToString());
    held.emplace_back(buffer, callback);
  }
  // Completes the oldest held write.
  void Complete(IoStatus status) {
    // Copied out and erased before the call, because the callback may write again and append to
    // held, which could move the entry being used. There must be a held write: front() on an empty
    // vector is undefined.
    auto [buffer, callback] = held.front();
    held.erase(held.begin());
    callback(buffer, status);
  }

  std::vector<std::string> writes;
  std::vector<std::pair<ConstBuffer, WriteCallback>> held;
  bool refuseNext = false;
};

class MuxGatherTest : public MuxOutputTest {
 protected:
  void SetUp() override {
    MuxOutputTest::SetUp();
    // Replaces the socket that the base SetUp installed, before any write. The socket itself stays
    // in stream, where TearDown closes it.
    OnPipeline([&] { control->connection = held; });
  }
  std::shared_ptr<HeldWrites> held = std::make_shared<HeldWrites>();
};

// A gathered write carries no more than one maximum segment. "v1", "n1" and "n2" have 2 + 30001 +
// 30001 = 60004 payload bytes and fit; "n3" would bring that to 90005, so it waits for the next
// write.
TEST_F(MuxGatherTest, QueuedSegmentsShareOneWriteOfAtMostOneMaximumSegment) {
  const auto normal = AddChannel(3, QOS_NORMAL);
  const auto voice = AddChannel(7, QOS_VOIP_RTP);
  const std::string large(30000, 'L');
  OnPipeline([&] {
    engine->Write(normal, MakeSegment(3, "first"), completions.Writer("first"));
    engine->Write(normal, MakeSegment(3, large + "1"), completions.Writer("n1"));
    engine->Write(normal, MakeSegment(3, large + "2"), completions.Writer("n2"));
    engine->Write(normal, MakeSegment(3, large + "3"), completions.Writer("n3"));
    engine->Write(voice, MakeSegment(7, "v1"), completions.Writer("v1"));
    // The next gathered write is handed over before this returns, which is why "v2" cannot join it
    // and why the following Complete finds a write to complete.
    held->Complete(IO_OK);
    // Queued while the gathered write is out: ahead of what is left.
    engine->Write(voice, MakeSegment(7, "v2"), completions.Writer("v2"));
    held->Complete(IO_OK);
    held->Complete(IO_OK);
  });
  // The third write shows that classes are weighed anew for each write: "v2" arrived last but goes
  // ahead of "n3", which was already waiting.
  const std::vector<std::string> writes = {
      Segment(3, "first"), Segment(7, "v1") + Segment(3, large + "1") + Segment(3, large + "2"),
      Segment(7, "v2") + Segment(3, large + "3")};
  EXPECT_EQ(held->writes, writes);
  ASSERT_TRUE(completions.WaitCount(6));
  const std::vector<std::pair<std::string, IoStatus>> order = {{"first", IO_OK}, {"v1", IO_OK}, {"n1", IO_OK},
                                                               {"n2", IO_OK},    {"v2", IO_OK}, {"n3", IO_OK}};
  EXPECT_EQ(Outcomes(completions), order);
  // Each writer gets back its own segment, not the whole write.
  EXPECT_EQ(completions.Entries()[1].second.bytes, Segment(7, "v1"));
}

// Three segments share the failing write, so three writers must hear the error, in the order their
// segments were laid out. "s" leads because signaling goes before normal, though it was written
// after "a".
TEST_F(MuxGatherTest, FailedGatheredWriteReportsTheErrorToEverySegmentInIt) {
  const auto normal = AddChannel(3, QOS_NORMAL);
  const auto signaling = AddChannel(1, QOS_SIGNALING);
  OnPipeline([&] {
    engine->Write(normal, MakeSegment(3, "first"), completions.Writer("first"));
    engine->Write(normal, MakeSegment(3, "a"), completions.Writer("a"));
    engine->Write(signaling, MakeSegment(1, "s"), completions.Writer("s"));
    engine->Write(normal, MakeSegment(3, "b"), completions.Writer("b"));
    held->Complete(IO_OK);
    held->Complete(IO_ERROR);
  });
  ASSERT_TRUE(control->WaitClosed());
  ASSERT_TRUE(completions.WaitCount(4));
  EXPECT_EQ(held->writes.back(), Segment(1, "s") + Segment(3, "a") + Segment(3, "b"));
  const std::vector<std::pair<std::string, IoStatus>> order = {
      {"first", IO_OK}, {"s", IO_ERROR}, {"a", IO_ERROR}, {"b", IO_ERROR}};
  EXPECT_EQ(Outcomes(completions), order);
  // One failed write closes the control once, not once for each segment it carried.
  EXPECT_EQ(control->Closes(), 1);
}

// All segments are written at 0 ms. "out" is handed over with "n" when "first" completes, while
// "stale" arrives too late for that write. At 1500 ms both voice segments are past the 1000 ms
// limit, but "out" already belongs to the connection.
TEST_F(MuxGatherTest, SegmentBehindAGatheredWriteExpiresWhileQueuedButNotOnceHandedOver) {
  norv::Timestamp::SetClock(&FakeClock);
  const auto normal = AddChannel(3, QOS_NORMAL);
  const auto voice = AddChannel(7, QOS_VOIP_RTP);
  OnPipeline([&] {
    g_nowNs = 0;
    engine->Write(normal, MakeSegment(3, "first"), completions.Writer("first"));
    engine->Write(voice, MakeSegment(7, "out"), completions.Writer("out"));
    engine->Write(normal, MakeSegment(3, "n"), completions.Writer("n"));
    held->Complete(IO_OK);
    engine->Write(voice, MakeSegment(7, "stale"), completions.Writer("stale"));
    // Both voice segments are now older than a second; only the queued one
    // is dropped.
    g_nowNs = 1500 * kMs;
    held->Complete(IO_OK);
  });
  ASSERT_TRUE(completions.WaitCount(4));
  // Lets remaining work run, so that a third write carrying "stale" would be seen in the list
  // below.
  Flush();
  const std::vector<std::string> writes = {Segment(3, "first"), Segment(7, "out") + Segment(3, "n")};
  EXPECT_EQ(held->writes, writes);
  const std::vector<std::pair<std::string, IoStatus>> order = {
      {"first", IO_OK}, {"out", IO_OK}, {"n", IO_OK}, {"stale", IO_ERROR}};
  EXPECT_EQ(Outcomes(completions), order);
}

// The gathered write of "a", "b" and "c" is refused by an exception. Only its head fails; the
// others must stay queued in order and go out together on the next attempt, so one bad write costs
// one segment.
TEST_F(MuxGatherTest, RefusedGatheredWriteFailsItsHeadAndSendsTheRestLater) {
  const auto normal = AddChannel(3, QOS_NORMAL);
  OnPipeline([&] {
    engine->Write(normal, MakeSegment(3, "first"), completions.Writer("first"));
    engine->Write(normal, MakeSegment(3, "a"), completions.Writer("a"));
    engine->Write(normal, MakeSegment(3, "b"), completions.Writer("b"));
    engine->Write(normal, MakeSegment(3, "c"), completions.Writer("c"));
    // Set after "first" was accepted, so the refusal hits the gathered write that the next line
    // triggers.
    held->refuseNext = true;
    held->Complete(IO_OK);
  });
  ASSERT_TRUE(completions.WaitCount(2));
  // Lets the retry for "b" and "c" reach the connection; without it the Complete below could find
  // nothing held.
  Flush();
  OnPipeline([&] { held->Complete(IO_OK); });
  ASSERT_TRUE(completions.WaitCount(4));
  const std::vector<std::string> writes = {Segment(3, "first"), Segment(3, "b") + Segment(3, "c")};
  EXPECT_EQ(held->writes, writes);
  const std::vector<std::pair<std::string, IoStatus>> order = {
      {"first", IO_OK}, {"a", IO_ERROR}, {"b", IO_OK}, {"c", IO_OK}};
  EXPECT_EQ(Outcomes(completions), order);
}

// One queue allocation fails in the middle of a burst of writes. The write that needed it must be
// told, and those before and after it must still leave in order.
TEST_F(MuxGatherTest, WriteThatFindsNoMemoryForItsQueueFailsToItsWriterAndTheRestGoOut) {
  const auto normal = AddChannel(3, QOS_NORMAL);
  // A queue grows by blocks of 512 bytes (32 entries): more writes than one
  // block holds make it take a new one, which is not there.
  constexpr int kWrites = 40;
  // Has to match the block size of the standard library's deque. With another size no allocation
  // would fail, which the check of ranOut reports.
  constexpr std::size_t kQueueBlock = 512;
  bool ranOut = false;
  OnPipeline([&] {
    engine->Write(normal, MakeSegment(3, "first"), completions.Writer("first"));
    // Armed after "first" has gone out, so the failure falls on one of the writes in the loop,
    // which stay queued behind it.
    transporttest::FailNextAllocationOf(kQueueBlock);
    for (int i = 0; i < kWrites; ++i) {
      engine->Write(normal, MakeSegment(3, std::to_string(i)), completions.Writer(std::to_string(i)));
    }
    // Taken before the failure is disarmed on the next line, and on the same thread as the writes.
    ranOut = transporttest::AllocationFailed();
    transporttest::FailNextAllocationOf(0);
  });
  ASSERT_TRUE(ranOut);
  // Told at once, on the pipeline, with its own segment.
  const auto early = completions.Entries();
  // No wait is needed because the report is made during the write itself. There is exactly one,
  // since "first" is still held and the other writes are queued.
  ASSERT_EQ(early.size(), 1u);
  // Which write needs the new block depends on how full the first one was, so the tag is taken
  // from the log instead of being assumed.
  const std::string lost = early[0].first;
  EXPECT_EQ(early[0].second.status, IO_ERROR);
  EXPECT_EQ(early[0].second.bytes, Segment(3, lost));
  EXPECT_TRUE(log.Contains("Caught exception while writing: std::bad_alloc"));

  // Each completion hands the next gathered write over.
  OnPipeline([&] {
    while (!held->held.empty()) held->Complete(IO_OK);
  });
  ASSERT_TRUE(completions.WaitCount(kWrites + 1));
  std::string expected = Segment(3, "first");
  for (int i = 0; i < kWrites; ++i) {
    if (std::to_string(i) != lost) expected += Segment(3, std::to_string(i));
  }
  std::string sent;
  // Joined before comparing: how the segments were split over writes does not matter here, only
  // that each one except the lost one went out once and in order.
  for (const auto& write : held->writes) sent += write;
  EXPECT_EQ(sent, expected);
  for (const auto& [tag, completion] : completions.Entries()) {
    EXPECT_EQ(completion.status, tag == lost ? IO_ERROR : IO_OK) << tag;
  }
}

// The control starts to refuse its pipeline while "second" is in flight. Its writer must still
// hear the error, so reporting an outcome cannot depend on asking the control for its pipeline
// again.
TEST_F(MuxGatherTest, WriteInFlightWhenItsDestinationClosesStillReportsItsOutcome) {
  const auto normal = AddChannel(3, QOS_NORMAL);
  OnPipeline([&] {
    engine->Write(normal, MakeSegment(3, "first"), completions.Writer("first"));
    engine->Write(normal, MakeSegment(3, "second"), completions.Writer("second"));
  });
  OnPipeline([&] {
    // Completes "first" and thereby hands "second" over, so that it is in flight when the control
    // begins to refuse.
    held->Complete(IO_OK);
    control->RefusePipeline();
    held->Complete(IO_ERROR);
  });
  ASSERT_TRUE(completions.WaitCount(2));
  const std::vector<std::pair<std::string, IoStatus>> order = {{"first", IO_OK}, {"second", IO_ERROR}};
  EXPECT_EQ(Outcomes(completions), order);
  // The outcome has to arrive without GetPipeline having thrown along the way, not merely in spite
  // of it.
  EXPECT_FALSE(log.Contains("OnWritten: Caught exception: No pipeline"));
}

}  // namespace
