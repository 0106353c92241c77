#include "transport/PipelineImpl.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "support/BoundedWait.h"
#include "support/HangLimit.h"
#include "transport/LogCapture.h"
#include "transport/LoopbackPeer.h"

namespace {

using norv::transport::impl::PipelineImpl;
using namespace std::chrono_literals;

constexpr auto kLimit = testsupport::kHangLimit;

// Tokens for the functions handed to a pipeline to hold: the test sees
// whether each function is still kept anywhere.
class Tokens {
 public:
  std::shared_ptr<int> Make() {
    auto token = std::make_shared<int>(0);
    std::lock_guard<std::mutex> lock(mutex_);
    watches_.push_back(token);
    return token;
  }
  int Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    int held = 0;
    for (const auto& watch : watches_) held += watch.expired() ? 0 : 1;
    return held;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<int>> watches_;
};

// A client socket on the pipeline's loop, connected to a loopback peer.
struct LoopbackConnection {
  explicit LoopbackConnection(boost::asio::io_context& io) : socket(io) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), peer.port()});
    accepted = peer.Accept();
  }
  transporttest::LoopbackPeer peer;
  boost::asio::ip::tcp::socket socket;
  bool accepted = false;
  std::array<char, 16> buffer{};
};

class PipelineImplTest : public ::testing::Test {
 protected:
  // Posts f and waits for it to have run.
  void RunOnWorker(const std::function<void()>& f) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    pipeline->Post([f, done] {
      f();
      done->set_value();
    });
    ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
  }

  transporttest::LogCapture log;
  std::shared_ptr<PipelineImpl> pipeline = std::make_shared<PipelineImpl>();
};

TEST_F(PipelineImplTest, DispatchRunsInlineOnTheWorkerAndIsQueuedFromElsewhere) {
  bool ranInline = false;
  RunOnWorker([&] {
    bool ran = false;
    pipeline->Dispatch([&ran] { ran = true; });
    ranInline = ran;
  });
  EXPECT_TRUE(ranInline);

  // From this thread: the worker is held, so the function cannot have run
  // before Dispatch returns.
  std::promise<void> release;
  auto released = release.get_future().share();
  pipeline->Post([released] { released.wait(); });
  std::atomic<bool> ran{false};
  std::promise<std::thread::id> where;
  pipeline->Dispatch([&] {
    ran = true;
    where.set_value(std::this_thread::get_id());
  });
  EXPECT_FALSE(ran);
  release.set_value();
  auto future = where.get_future();
  ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST_F(PipelineImplTest, PostDelayedZeroNeverRunsInsideTheCall) {
  std::promise<void> ran;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  bool duringCall = true;
  RunOnWorker([&] {
    pipeline->PostDelayed(
        [&ran, flag] {
          *flag = true;
          ran.set_value();
        },
        0);
    duringCall = *flag;
  });
  EXPECT_FALSE(duringCall);
  EXPECT_EQ(ran.get_future().wait_for(kLimit), std::future_status::ready);
}

TEST_F(PipelineImplTest, CallbackThatThrowsIsLoggedAndTheNextRuns) {
  pipeline->PostCallback([] { throw std::runtime_error("boom"); });
  pipeline->PostCallback(std::function<void()>());
  pipeline->PostCallback([] { throw 42; });
  RunOnWorker([] {});
  EXPECT_EQ(log.Count("norv::transport::impl::PipelineImpl::_CallCallback: Caught unexpected exception from "
                      "callback: boom"),
            1);
  EXPECT_EQ(log.Count("norv::transport::impl::PipelineImpl::_CallCallback: Caught unexpected exception from "
                      "callback: call to empty boost::function"),
            1);
  EXPECT_EQ(log.Count("norv::transport::impl::PipelineImpl::_CallCallback: Caught unexpected, unknown exception "
                      "from callback."),
            1);
}

TEST_F(PipelineImplTest, BarePostThatThrowsIsLoggedAndTheWorkerRunsOn) {
  pipeline->Post([] { throw std::runtime_error("bare failure"); });
  pipeline->Post([] { throw 7; });
  RunOnWorker([] {});
  EXPECT_EQ(log.Count("norv::transport::impl::PipelineImpl::Run: *** Caught exception from IO thread: bare failure"),
            1);
  EXPECT_EQ(log.Count("norv::transport::impl::PipelineImpl::Run: *** Caught UNKNOWN exception from IO thread: "), 1);
}

TEST_F(PipelineImplTest, StopTwiceAndStopOnTheWorker) {
  std::promise<void> stopReturned;
  std::atomic<bool> afterStop{false};
  pipeline->Post([&] {
    pipeline->Stop();  // must not join itself
    stopReturned.set_value();
  });
  pipeline->Post([&] { afterStop = true; });
  ASSERT_EQ(stopReturned.get_future().wait_for(kLimit), std::future_status::ready);
  pipeline->Stop();  // joins the worker, which ended after that function
  pipeline->Stop();  // nothing left to join
  EXPECT_FALSE(afterStop);

  // Functions are still accepted and never run.
  std::atomic<bool> ran{false};
  pipeline->Post([&] { ran = true; });
  pipeline->Dispatch([&] { ran = true; });
  EXPECT_FALSE(ran);
}

// Everything still queued on the loop when the worker leaves it is released
// unrun by the time Stop returns, whether Stop came from the worker or from
// another thread while the worker was busy: functions, delayed functions
// due or not, a socket completion not yet run, a read still pending.
class PipelineStopTest : public PipelineImplTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PipelineStopTest, WorkQueuedWhenTheWorkerLeavesIsDestroyedUnrun) {
  const bool stopOnWorker = GetParam();
  Tokens tokens;
  std::atomic<int> ran{0};
  const auto io = pipeline->GetIoService();
  LoopbackConnection answered(*io);
  LoopbackConnection silent(*io);
  ASSERT_TRUE(answered.accepted && silent.accepted);
  answered.peer.Write("x");

  std::promise<void> queued;
  auto allQueued = queued.get_future().share();
  std::promise<void> left;
  pipeline->Post([&, allQueued, readToken = tokens.Make(), pendingToken = tokens.Make()] {
    answered.socket.async_read_some(boost::asio::buffer(answered.buffer),
                                    [&ran, readToken](const boost::system::error_code&, std::size_t) { ++ran; });
    silent.socket.async_read_some(boost::asio::buffer(silent.buffer),
                                  [&ran, pendingToken](const boost::system::error_code&, std::size_t) { ++ran; });
    allQueued.wait();
    if (stopOnWorker) {
      pipeline->Stop();
    } else {
      // Stop is on its way from the test thread.
      testsupport::Eventually([&] { return io->stopped(); });
    }
    left.set_value();
  });
  pipeline->Post([&ran, token = tokens.Make()] { ++ran; });
  pipeline->PostCallback([&ran, token = tokens.Make()] { ++ran; });
  pipeline->Dispatch([&ran, token = tokens.Make()] { ++ran; });
  pipeline->DispatchCallback([&ran, token = tokens.Make()] { ++ran; });
  pipeline->PostDelayed([&ran, token = tokens.Make()] { ++ran; }, 0);
  pipeline->PostDelayed([&ran, token = tokens.Make()] { ++ran; }, 3600 * 1000);
  queued.set_value();
  if (stopOnWorker) {
    ASSERT_EQ(left.get_future().wait_for(kLimit), std::future_status::ready);
  }
  pipeline->Stop();

  EXPECT_EQ(tokens.Held(), 0);
  EXPECT_EQ(ran, 0);
}

INSTANTIATE_TEST_SUITE_P(StopFrom, PipelineStopTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TheWorker" : "AnotherThread");
                         });

TEST_F(PipelineImplTest, WorkHandedOverAfterTheStopIsDestroyedAtOnce) {
  pipeline->Stop();
  std::atomic<int> ran{0};
  const std::vector<std::pair<const char*, std::function<void(std::shared_ptr<int>)>>> handOvers = {
      {"Post", [&](std::shared_ptr<int> token) { pipeline->Post([&ran, token] { ++ran; }); }},
      {"Dispatch", [&](std::shared_ptr<int> token) { pipeline->Dispatch([&ran, token] { ++ran; }); }},
      {"PostCallback", [&](std::shared_ptr<int> token) { pipeline->PostCallback([&ran, token] { ++ran; }); }},
      {"DispatchCallback",
       [&](std::shared_ptr<int> token) { pipeline->DispatchCallback([&ran, token] { ++ran; }); }},
      {"PostDelayed", [&](std::shared_ptr<int> token) { pipeline->PostDelayed([&ran, token] { ++ran; }, 0); }},
  };
  for (const auto& [name, handOver] : handOvers) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    handOver(std::move(token));
    EXPECT_TRUE(watch.expired()) << name;
  }
  EXPECT_EQ(ran, 0);
}

// Another thread hands functions over throughout the stop and goes on after
// Stop has returned: each function either ran before the worker left or is
// destroyed, and none runs once Stop has returned.
TEST_F(PipelineImplTest, HandOverRacingTheStopRunsBeforeTheWorkerLeavesOrIsDestroyed) {
  Tokens tokens;
  std::atomic<bool> stopReturned{false};
  std::atomic<int> ran{0};
  std::atomic<int> ranAfterStop{0};
  std::promise<void> started;
  std::thread feeder([&] {
    int afterStop = 0;
    for (int i = 0; afterStop < 50; ++i) {
      if (stopReturned) ++afterStop;
      auto f = [&, token = tokens.Make()] {
        ++ran;
        if (stopReturned) ++ranAfterStop;
      };
      switch (i % 3) {
        case 0: pipeline->Post(f); break;
        case 1: pipeline->Dispatch(f); break;
        default: pipeline->PostCallback(f); break;
      }
      if (i == 100) started.set_value();
    }
  });
  ASSERT_EQ(started.get_future().wait_for(kLimit), std::future_status::ready);
  // The worker has run some of them: the stop comes in the middle.
  ASSERT_TRUE(testsupport::Eventually([&] { return ran > 0; }));
  pipeline->Stop();
  stopReturned = true;
  feeder.join();
  EXPECT_EQ(tokens.Held(), 0);
  EXPECT_EQ(ranAfterStop, 0);
}

// Destroying what the loop held runs destructors on the worker; those may
// hand work over again (refused, without deadlock) and may drop the last
// reference to the pipeline itself, whose destructor then runs there.
TEST_F(PipelineImplTest, DestructorsRunByTheStopMayHandOverAgainAndEndThePipeline) {
  Tokens tokens;
  std::atomic<int> ran{0};
  auto subject = std::make_shared<PipelineImpl>();
  PipelineImpl* raw = subject.get();
  std::weak_ptr<boost::asio::io_context> io = subject->GetIoService();

  // Hands four functions over from its destructor.
  struct Reposter {
    Reposter(PipelineImpl& pipeline, Tokens& tokens, std::atomic<int>& ran)
        : pipeline(pipeline), tokens(tokens), ran(ran) {}
    ~Reposter() {
      pipeline.Post([&ran = ran, token = tokens.Make()] { ++ran; });
      pipeline.Dispatch([&ran = ran, token = tokens.Make()] { ++ran; });
      pipeline.PostCallback([&ran = ran, token = tokens.Make()] { ++ran; });
      pipeline.PostDelayed([&ran = ran, token = tokens.Make()] { ++ran; }, 0);
    }
    PipelineImpl& pipeline;
    Tokens& tokens;
    std::atomic<int>& ran;
  };

  std::promise<void> release;
  auto released = release.get_future().share();
  subject->Post([raw, released] {
    released.wait();
    raw->Stop();
  });
  // Queued behind the stop: the reposter goes before the last reference.
  subject->Post([&ran, reposter = std::make_shared<Reposter>(*raw, tokens, ran), token = tokens.Make()] { ++ran; });
  subject->Post([&ran, subject, token = tokens.Make()] { ++ran; });
  subject.reset();
  release.set_value();

  EXPECT_TRUE(testsupport::Eventually([&] { return tokens.Held() == 0; })) << tokens.Held();
  EXPECT_TRUE(testsupport::Eventually([&] { return io.expired(); }));
  EXPECT_EQ(ran, 0);
}

TEST_F(PipelineImplTest, WorkerIsNamedAndReportsItsPriority) {
  std::string name;
  RunOnWorker([&] { name = plat::thread::CurrentName(); });
  EXPECT_EQ(name, "Pipeline-worker");
  pipeline->Stop();
  const bool raised = log.Contains(
      "norv::transport::impl::PipelineImpl::Run: Successfully set the thread-priority to THREAD_PRIORITY_TIME_CRITICAL");
  const bool refused = log.Contains(
      "norv::transport::impl::PipelineImpl::Run: Failed to set the thread-priority to THREAD_PRIORITY_TIME_CRITICAL. "
      "Error=");
  EXPECT_NE(raised, refused);
}

TEST_F(PipelineImplTest, GetIoServiceGivesTheLoopTheWorkerRuns) {
  const auto io = pipeline->GetIoService();
  ASSERT_TRUE(io);
  bool inLoop = false;
  RunOnWorker([&] { inLoop = io->get_executor().running_in_this_thread(); });
  EXPECT_TRUE(inLoop);
}

}  // namespace
