// Connections: the send queue, reads, peer and local closes, direct sends,
// suspension and contained handler failures.

#include <ace/Time_Value.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "net/IConnection.h"
#include "net/IConnector.h"
#include "net/IListener.h"
#include "net/TimeoutHandler.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"
#include "net_conformance/Conformance.h"
#include "utilities/CByteStorage.h"

namespace conformance {
namespace {

// Completions of a series of sends, in the order they arrived.
struct Completions {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, int>> done;  // (packet index, result)
  std::vector<std::string> threads;

  SendCompletion For(int index) {
    return [this, index](SendResult result) {
      // Notified under the lock: a waiter that sees its count may end the
      // test and destroy this object as soon as the lock is free.
      std::lock_guard<std::mutex> guard(mutex);
      done.emplace_back(index, result);
      threads.push_back(ThreadName());
      changed.notify_all();
    };
  }
  bool WaitCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return done.size() >= count; });
  }
};

// Sends packets until one of them has to wait in the queue (the peer is not
// reading); returns how many were sent.
int FillUntilQueued(IConnection& connection, Completions& completions, const std::string& packet) {
  for (int i = 0; i < 4096; ++i) {
    connection.AsyncSend(Payload(packet), completions.For(i));
    std::lock_guard<std::mutex> guard(completions.mutex);
    if (completions.done.size() < static_cast<size_t>(i + 1)) return i + 1;
  }
  return -1;
}

TEST_P(FrameworkTest, SendOnIdleConnectionCompletesBeforeReturning) {
  Link link = ConnectTcp();
  ASSERT_TRUE(link.connection);
  SendResult result = SEND_FAILED;
  bool called = false;
  link.connection->AsyncSend(Payload("ping"), [&](SendResult r) {
    result = r;
    called = true;
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(result, SEND_OK);
  EXPECT_EQ(RecvUpTo(link.peerFd, 4), "ping");
  CloseLink(link);
}

TEST_P(FrameworkTest, QueuedPacketsAreWrittenInOrderOnWriteReadiness) {
  Link link = ConnectTcp();
  ASSERT_TRUE(link.connection);
  Completions completions;
  const std::string packet = Pattern(64 * 1024, 7);
  const int queuedAt = FillUntilQueued(*link.connection, completions, packet);
  ASSERT_GT(queuedAt, 0);
  // A few more behind the waiting one, each with its own content.
  std::string expected;
  for (int i = 0; i < queuedAt; ++i) expected += packet;
  for (int i = 0; i < 3; ++i) {
    const std::string extra = Pattern(10000, 100 + i);
    expected += extra;
    link.connection->AsyncSend(Payload(extra), completions.For(queuedAt + i));
  }
  const std::string received = RecvUpTo(link.peerFd, expected.size());
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  ASSERT_TRUE(completions.WaitCount(static_cast<size_t>(queuedAt + 3)));
  std::lock_guard<std::mutex> guard(completions.mutex);
  for (size_t i = 0; i < completions.done.size(); ++i) {
    EXPECT_EQ(completions.done[i].first, static_cast<int>(i));
    EXPECT_EQ(completions.done[i].second, SEND_OK);
  }
  EXPECT_EQ(completions.threads.back(), "IOThread");
  CloseLink(link);
}

TEST_P(FrameworkTest, PeerCloseReportsOnceAndFailsQueuedAndLaterPackets) {
  Link link = ConnectTcp();
  ASSERT_TRUE(link.connection);
  Completions completions;
  const int queuedAt = FillUntilQueued(*link.connection, completions, Pattern(64 * 1024));
  ASSERT_GT(queuedAt, 0);
  link.connection->AsyncSend(Payload("behind"), completions.For(queuedAt));
  // Closing with unread data resets the connection.
  ::close(link.peerFd);
  link.peerFd = -1;
  ASSERT_TRUE(link.recorder->WaitUntil([](const Recorder& r) { return r.closes() == 1; })) << log.Dump();
  ASSERT_TRUE(completions.WaitCount(static_cast<size_t>(queuedAt + 1)));
  {
    std::lock_guard<std::mutex> guard(completions.mutex);
    EXPECT_EQ(completions.done.back().second, SEND_FAILED);
  }
  EXPECT_TRUE(log.Contains(": packet ")) << log.Dump();
  EXPECT_TRUE(log.Contains(" sending failed"));

  SendResult late = SEND_OK;
  link.connection->AsyncSend(Payload("late"), [&](SendResult r) { late = r; });
  EXPECT_EQ(late, SEND_FAILED);
  EXPECT_TRUE(log.Contains(": failed to enqueue packet - queue deactivated"));
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(link.recorder->closes(), 1);
  link.recorder->DropConnection();
}

// What the peer sent before it reset the connection reaches the handler
// before the close, also when the reset shows first to a write that was
// waiting: the last request of a web page that goes away while the client
// writes to it must not be lost.
TEST_P(FrameworkTest, InputBeforeAResetArrivesAlsoWhenAWaitingWriteFailsFirst) {
  Link link = ConnectTcp();
  ASSERT_TRUE(link.connection);
  Completions completions;
  const int queuedAt = FillUntilQueued(*link.connection, completions, Pattern(64 * 1024));
  ASSERT_GT(queuedAt, 0);
  // The loop is held while the request and the reset arrive, so that it
  // finds both ready at once.
  auto held = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::make_shared<TimeoutHandler>([held, released] {
    held->set_value();
    released.wait();
  });
  std::shared_ptr<Timer> timer = transport->GetTimerFactory()->Schedule(ACE_Time_Value::zero, holder);
  ASSERT_TRUE(timer);
  ASSERT_EQ(held->get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(::send(link.peerFd, "last", 4, MSG_NOSIGNAL), 4);
  // Closing with unread data resets the connection.
  ::close(link.peerFd);
  link.peerFd = -1;
  release.set_value();
  ASSERT_TRUE(link.recorder->WaitUntil([](const Recorder& r) { return r.closes() == 1; })) << log.Dump();
  EXPECT_EQ(link.recorder->input(), "last") << log.Dump();
  ASSERT_TRUE(completions.WaitCount(static_cast<size_t>(queuedAt)));
  link.recorder->DropConnection();
}

struct ReadCase {
  const char* name;
  size_t size;
  bool closeAfter;  // the peer closes right after sending
};

class ReadTest : public FrameworkTest {};

TEST_P(FrameworkTest, ReadsArriveCompleteAndInOrder) {
  const ReadCase cases[] = {
      {"one full step", 5120, false},
      {"100 KB burst", 100 * 1024, false},
      {"bytes then close", 20000, true},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Link link = ConnectTcp();
    ASSERT_TRUE(link.connection);
    const std::string data = Pattern(c.size, static_cast<unsigned>(c.size));
    ASSERT_TRUE(SendAll(link.peerFd, data));
    if (c.closeAfter) {
      ::shutdown(link.peerFd, SHUT_WR);
      ASSERT_TRUE(link.recorder->WaitUntil([](const Recorder& r) { return r.closes() == 1; })) << log.Dump();
      EXPECT_EQ(link.recorder->calls().back(), "ConnectionClosed@IOThread");
    }
    ASSERT_TRUE(link.recorder->WaitForInput(data.size()));
    EXPECT_TRUE(link.recorder->input() == data);
    if (c.size == 5120) {
      ASSERT_TRUE(Barrier());
      int inputs = 0;
      for (const auto& call : link.recorder->calls()) inputs += call.rfind("HandleInput", 0) == 0 ? 1 : 0;
      EXPECT_EQ(inputs, 1);
      EXPECT_EQ(link.recorder->input().size(), 5120u);
    }
    CloseLink(link);
    link.recorder->DropConnection();
  }
}

TEST_P(FrameworkTest, LocalCloseFailsQueuedPacketsAndClosesTheSocket) {
  Link link = ConnectTcp();
  ASSERT_TRUE(link.connection);
  Completions completions;
  const int queuedAt = FillUntilQueued(*link.connection, completions, Pattern(64 * 1024));
  ASSERT_GT(queuedAt, 0);
  link.connection->Close();
  ASSERT_TRUE(completions.WaitCount(static_cast<size_t>(queuedAt)));
  {
    std::lock_guard<std::mutex> guard(completions.mutex);
    EXPECT_EQ(completions.done.back().second, SEND_FAILED);
  }
  EXPECT_TRUE(WaitPeerClosed(link.peerFd));
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(link.recorder->closes(), GetParam().localCloseReported ? 1 : 0);
  link.connection->Close();  // again: harmless
  CloseLink(link);
  link.recorder->DropConnection();
}

TEST_P(FrameworkTest, DirectSendNeverInterleavesWithQueuedPackets) {
  if (!GetParam().directSendWrites) {
    Link link = ConnectTcp();
    EXPECT_FALSE(link.connection->Send("x", 1));
    // Refused quietly: callers fall back to the queue on every packet.
    EXPECT_EQ(log.Count("send error", norv::log::WARN), 0) << log.Dump();
    CloseLink(link);
    return;
  }
  Link link = ConnectTcp();
  ASSERT_TRUE(link.connection);
  EXPECT_TRUE(link.connection->Send("direct", 6));
  EXPECT_EQ(RecvUpTo(link.peerFd, 6), "direct");

  Completions completions;
  const std::string packet = Pattern(64 * 1024, 3);
  const int queuedAt = FillUntilQueued(*link.connection, completions, packet);
  ASSERT_GT(queuedAt, 0);
  EXPECT_FALSE(link.connection->Send("xx", 2));
  std::string expected;
  for (int i = 0; i < queuedAt; ++i) expected += packet;
  EXPECT_TRUE(RecvUpTo(link.peerFd, expected.size()) == expected);
  ASSERT_TRUE(completions.WaitCount(static_cast<size_t>(queuedAt)));
  CloseLink(link);
}

TEST_P(FrameworkTest, SuspendedConnectionLeavesBytesInTheSocket) {
  auto recorder = std::make_shared<Recorder>();
  recorder->onActivate = [](const std::shared_ptr<IConnection>& connection) { connection->SuspendReceive(); };
  Link link = ConnectTcp(recorder);
  ASSERT_TRUE(link.connection);
  ASSERT_TRUE(SendAll(link.peerFd, Pattern(1000)));
  // Loopback hands the bytes over at once; allow the kernel a moment anyway.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (link.connection->GetAvailableBytes() != 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(link.connection->GetAvailableBytes(), 1000);
  EXPECT_TRUE(recorder->input().empty());
  link.connection->ResumeReceive();
  EXPECT_TRUE(recorder->WaitForInput(1000));
  CloseLink(link);
}

// A handler that throws loses its own connection and nothing else.
TEST_P(FrameworkTest, ThrowingHandlerClosesOnlyItsConnection) {
  auto thrower = std::make_shared<Recorder>();
  thrower->onInput = [](const char*, unsigned) { throw std::runtime_error("handler exploded"); };
  Link bad = ConnectTcp(thrower);
  Link good = ConnectTcp();
  ASSERT_TRUE(bad.connection && good.connection);
  ASSERT_TRUE(SendAll(bad.peerFd, "boom"));
  EXPECT_TRUE(WaitPeerClosed(bad.peerFd));
  EXPECT_TRUE(log.WaitFor("handler exploded")) << log.Dump();
  EXPECT_EQ(log.LevelOf("handler exploded"), norv::log::ERROR);

  ASSERT_TRUE(SendAll(good.peerFd, "still here"));
  EXPECT_TRUE(good.recorder->WaitForInput(10));
  good.connection->AsyncSend(Payload("answer"), [](SendResult) {});
  EXPECT_EQ(RecvUpTo(good.peerFd, 6), "answer");
  CloseLink(bad);
  CloseLink(good);
  thrower->DropConnection();
}

// The owner drops its handler: data has nobody to go to and ends the
// connection, without a connect failure being reported.
TEST_P(FrameworkTest, DroppedHandlerEndsTheConnectionOnInput) {
  auto resultHandler = std::make_shared<Recorder>();
  auto handler = std::make_shared<Recorder>();
  struct Forwarder : Recorder {
    std::shared_ptr<Recorder> handler;
    std::shared_ptr<IConnectionHandler> ConnectComplete(const std::shared_ptr<IConnection>& c) override {
      Recorder::ConnectComplete(c);
      return handler;
    }
  };
  auto forwarder = std::make_shared<Forwarder>();
  forwarder->handler = handler;
  Link link = ConnectTcp(forwarder);
  ASSERT_TRUE(link.connection);
  forwarder->handler.reset();
  handler.reset();
  ASSERT_TRUE(SendAll(link.peerFd, "anyone?"));
  EXPECT_TRUE(WaitPeerClosed(link.peerFd));
  EXPECT_TRUE(log.WaitFor(": received data - no handler")) << log.Dump();
  EXPECT_TRUE(log.WaitFor(": closed - no handler"));
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(forwarder->connectFailed(), 0);
  CloseLink(link);
  forwarder->DropConnection();
}

}  // namespace
}  // namespace conformance
