// The session byte stream over an in-memory engine, on a pool of several
// threads: reads, writes, flow control, close, errors and the last copy
// dropped while the engine delivers.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EndingContext.h"
#include "FakeEngine.h"
#include "bosh/common/asio_thread_pool.h"
#include "bosh/common/error.h"
#include "bosh/common/session.h"

namespace {

using boshtest::FakeEngine;

// What the user's handlers saw, in order: "w<i>:<message>" or
// "r<i>:<bytes>:<data>:<message>".
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

std::string Text(const boost::system::error_code& e) { return e ? e.message() : "ok"; }

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : pool_(4) {
    pool_.start(false);
    engine_ = std::make_shared<FakeEngine>(pool_.io_service());
    session_ = bosh::session(engine_, nullptr, 0);
  }
  ~SessionTest() override {
    session_ = bosh::session();
    engine_.reset();
    pool_.stop();
    pool_.join();
  }

  void Write(const std::string& name, const std::string& data) {
    auto keep = std::make_shared<std::string>(data);
    session_.async_write(boost::asio::buffer(*keep), [this, name, keep](boost::system::error_code e) {
      events_.Add(name + ":" + Text(e));
    });
  }
  void Read(const std::string& name, std::size_t capacity) {
    auto into = std::make_shared<std::string>(capacity, '\0');
    session_.async_read_some(boost::asio::buffer(&(*into)[0], capacity),
                             [this, name, into](std::size_t n, boost::system::error_code e) {
                               events_.Add(name + ":" + std::to_string(n) + ":" + into->substr(0, n) + ":" + Text(e));
                             });
  }
  std::vector<std::string> Events() {
    engine_->Sync();
    return events_.Take();
  }

  bosh::asio_thread_pool pool_;
  std::shared_ptr<FakeEngine> engine_;
  bosh::session session_;
  class Events events_;
};

using V = std::vector<std::string>;

TEST_F(SessionTest, ArrivingBytesServePendingReadsInOrderInOnePass) {
  Read("r1", 4);
  Read("r2", 100);
  Read("r3", 10);
  engine_->Deliver("0123456789");
  EXPECT_EQ(Events(), (V{"r1:4:0123:ok", "r2:6:456789:ok"}));
  engine_->Deliver("abc");
  EXPECT_EQ(Events(), (V{"r3:3:abc:ok"}));
}

TEST_F(SessionTest, ZeroCapacityReadWaitsForData) {
  Read("r0", 0);
  EXPECT_EQ(Events(), V{});
  engine_->Deliver("x");
  EXPECT_EQ(Events(), (V{"r0:0::ok"}));
  Read("r1", 5);
  EXPECT_EQ(Events(), (V{"r1:1:x:ok"}));
}

TEST_F(SessionTest, WritesWaitWhileThePeerBlocksThenCompleteInOrder) {
  engine_->PeerFlow(true);
  Write("w1", "one");
  Write("w2", "");
  EXPECT_EQ(Events(), V{});
  EXPECT_TRUE(engine_->SentPayloads().empty());
  engine_->PeerFlow(false);
  EXPECT_EQ(Events(), (V{"w1:ok", "w2:ok"}));
  auto sent = engine_->SentPayloads();
  ASSERT_EQ(sent.size(), 2u);  // the empty write is one empty payload
  EXPECT_EQ(sent[0].bytes, "one");
  EXPECT_EQ(sent[1].bytes, "");
}

TEST_F(SessionTest, WritesWaitUntilTheEngineCanSend) {
  engine_->SetSendable(false);
  Write("w1", "a");
  EXPECT_EQ(Events(), V{});
  engine_->SetSendable(true);
  EXPECT_EQ(Events(), (V{"w1:ok"}));
}

// The tunnel sends about one request per round trip: writes that queued
// meanwhile leave together in the next one (up to the coalescing limit), not
// one per round trip. Their handlers still run one by one, in order.
TEST_F(SessionTest, WritesQueuedWhileTheEngineCannotSendLeaveTogether) {
  const std::size_t limit = bosh::session::coalesce_limit;
  struct Row {
    const char* name;
    std::vector<std::size_t> writes;
    std::vector<std::size_t> payloads;
  };
  const Row rows[] = {
      {"small ones", {3, 10240, 10240, 1}, {3 + 10240 + 10240 + 1}},
      {"up to the limit", {limit - 10, 10, 1}, {limit, 1}},
      {"one above the limit alone", {limit + 1, 5, 5}, {limit + 1, 10}},
      {"an empty write apart", {4, 0, 4}, {4, 0, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = engine_->SentPayloads().size();
    engine_->SetSendable(false);
    std::string all;
    V expected;
    for (std::size_t i = 0; i < row.writes.size(); ++i) {
      const std::string piece(row.writes[i], static_cast<char>('a' + i));
      all += piece;
      Write("w" + std::to_string(i), piece);
      expected.push_back("w" + std::to_string(i) + ":ok");
    }
    EXPECT_EQ(Events(), V{});
    engine_->SetSendable(true);
    EXPECT_EQ(Events(), expected);
    const auto sent = engine_->SentPayloads();
    ASSERT_EQ(sent.size() - before, row.payloads.size());
    std::string carried;
    for (std::size_t i = 0; i < row.payloads.size(); ++i) {
      EXPECT_EQ(sent[before + i].bytes.size(), row.payloads[i]);
      carried += sent[before + i].bytes;
    }
    EXPECT_TRUE(carried == all);
  }
}

TEST_F(SessionTest, CloseCancelsWritesThenReadsAndLaterCallsFindNoSession) {
  engine_->SetSendable(false);
  Write("w1", "a");
  Write("w2", "b");
  Read("r1", 10);
  session_.close(bosh::Error::SHUTDOWN);
  const std::string canceled = "Pending async call canceled by the user";
  EXPECT_EQ(Events(), (V{"w1:" + canceled, "w2:" + canceled, "r1:0::" + canceled}));
  session_.close(bosh::Error::SHUTDOWN);
  EXPECT_EQ(engine_->Terminations(), std::vector<bosh::Error::Code>{bosh::Error::SHUTDOWN});
  Write("w3", "c");
  Read("r2", 10);
  EXPECT_EQ(Events(), (V{"w3:Invalid session", "r2:0::Invalid session"}));
}

TEST_F(SessionTest, BytesBufferedBeforeCloseAreStillRead) {
  engine_->Deliver("left");
  session_.close(bosh::Error::SHUTDOWN);
  Read("r1", 10);
  Read("r2", 10);
  EXPECT_EQ(Events(), (V{"r1:4:left:ok", "r2:0::Invalid session"}));
}

TEST_F(SessionTest, EngineErrorComesAfterTheBufferedBytesAndOnlyOnce) {
  engine_->Deliver(std::string(100, 'z'));
  engine_->Fail(bosh::make_error(bosh::http_error));
  Read("r1", 1000);
  Read("r2", 1000);
  Read("r3", 1000);
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "r1:100:" + std::string(100, 'z') + ":ok");
  EXPECT_EQ(events[1], "r2:0::HTTP error returned by proxy or non-BOSH party");
  EXPECT_EQ(events[2], "r3:0::Invalid session");
  EXPECT_TRUE(engine_->Terminations().empty());
}

TEST_F(SessionTest, EngineErrorFailsPendingReadsOnAnEmptyBuffer) {
  Read("r1", 10);
  Write("w0", "");  // completes at once: the engine can send
  engine_->Fail(bosh::make_protocol_error(bosh::Error::SHUTDOWN));
  Write("w1", "x");
  EXPECT_EQ(Events(), (V{"w0:ok", "r1:0::Party shutdown", "w1:Invalid session"}));
}

TEST_F(SessionTest, FlowControlAsksToBlockOnceAndToResumeOnce) {
  const std::string chunk(65536, 'c');
  for (int i = 0; i < 3; ++i) engine_->Deliver(chunk);
  EXPECT_TRUE(engine_->ControlCalls().empty());
  engine_->Deliver(chunk);  // 262,144 buffered
  engine_->Deliver("more");
  EXPECT_EQ(engine_->ControlCalls(), std::vector<bool>{true});
  Read("r1", 65536 + 4);  // 196,608 left: in between, nothing changes
  EXPECT_EQ(engine_->ControlCalls(), std::vector<bool>{true});
  Read("r2", 65536);  // 131,072 left
  Events();
  EXPECT_EQ(engine_->ControlCalls(), (std::vector<bool>{true, false}));
  // Each change went out at once as an empty payload carrying the order.
  const auto sent = engine_->SentPayloads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ctrl, bosh::pending_flow::block);
  EXPECT_EQ(sent[1].ctrl, bosh::pending_flow::allow);
}

TEST_F(SessionTest, OverflowFailsEverythingAndEndsWithBuffOverflow) {
  engine_->SetSendable(false);
  Write("w1", "a");
  engine_->Deliver(std::string(bosh::session::overflow_limit, 'o'));
  EXPECT_EQ(Events(), (V{"w1:Receive buffer overflow"}));
  EXPECT_EQ(engine_->Terminations(), std::vector<bosh::Error::Code>{bosh::Error::BUFF_OVERFLOW});
}

TEST_F(SessionTest, DroppingTheLastCopyEndsWithNoUser) {
  session_ = bosh::session();
  ASSERT_TRUE(engine_->WaitTerminated());
  EXPECT_EQ(engine_->Terminations(), std::vector<bosh::Error::Code>{bosh::Error::NO_USER});
}

// The last copy goes on a thread outside the strand while the engine keeps
// delivering on it; the engine must never reach the dead body (ASan/TSan).
TEST_F(SessionTest, LastCopyDroppedWhileTheEngineDelivers) {
  std::atomic<bool> stop{false};
  auto engine = engine_;
  // As a peer does, it stops sending data once asked to, but its flow
  // messages still come: the session's buffer stays below its overflow.
  std::thread deliverer([engine, &stop] {
    while (!stop) {
      if (engine->FlowBlocked()) {
        engine->PeerFlow(false);
      } else {
        engine->Deliver(std::string(1000, 'd'));
      }
    }
  });
  Read("r1", 10);
  std::thread dropper([this] { session_ = bosh::session(); });
  dropper.join();
  ASSERT_TRUE(engine_->WaitTerminated());
  stop = true;
  deliverer.join();
  EXPECT_EQ(engine_->Terminations(), std::vector<bosh::Error::Code>{bosh::Error::NO_USER});
}

// A connection reading from and writing to its session holds the session,
// and its pending read and write hold the connection. A context that will
// never complete them, stopped for good or destroyed, must let all of it go.
class SessionContextEndTest : public ::testing::TestWithParam<boshtest::EndingContext::Kind> {};

TEST_P(SessionContextEndTest, PendingOperationsHoldingTheOwnerGoWithTheContext) {
  struct Owner {
    bosh::session session;
    std::string into = std::string(16, '\0');
  };
  boshtest::EndingContext context(GetParam());
  auto engine = std::make_shared<FakeEngine>(context.io());
  // The write waits for the engine, the read for data.
  engine->SetSendableDirect(false);
  auto owner = std::make_shared<Owner>();
  owner->session = bosh::session(engine, nullptr, 0);
  owner->session.async_read_some(boost::asio::buffer(&owner->into[0], owner->into.size()),
                                 [owner](std::size_t, boost::system::error_code) {});
  owner->session.async_write(boost::asio::buffer("x", 1), [owner](boost::system::error_code) {});
  engine->Sync();
  engine.reset();
  std::weak_ptr<Owner> weak = owner;
  owner.reset();
  EXPECT_FALSE(weak.expired());
  context.End();
  EXPECT_TRUE(weak.expired());
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionContextEndTest,
                         ::testing::Values(boshtest::EndingContext::Kind::pool_stopped,
                                           boshtest::EndingContext::Kind::context_destroyed),
                         [](const auto& info) { return boshtest::KindName(info.param); });

}  // namespace
