/*
 * Drives a thread pool through its life: refusing commands while it is not running, queueing them
 * under a limit, running them on workers, and draining the queue in Stop. Commands carry hooks for
 * execution, dequeue and destruction, which let a test see where a command is at a given moment.
 * Pools started with no workers make the outcome deterministic, since queued commands then stay
 * put until Stop runs them on the calling thread. With workers, gates, promises and futures fix
 * the order of events, and waits are bounded so that a hang becomes a failure.
 */
#include "utilities/ThreadPool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "log/LogLevel.h"
#include "platform/Thread.h"
#include "ThreadTestSupport.h"

using namespace threadtest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInternalErrorHead = "Internal error occured at (";
constexpr const char* kInternalErrorTail = "). Please contact the customer support.";

bool AlwaysTrue() { return true; }

// The members outlive a pool declared in a test body, so workers can still log and unregister
// while that pool shuts down.
struct PoolFixture : ::testing::Test {
  LogCapture log;
  ThreadMonitor monitor;
};

using ThreadPoolTest = PoolFixture;

TEST(ThreadPoolRefusalTest, PostToAPoolThatIsNotRunningLogsOneInternalErrorAndRunsNothing) {
  ThreadMonitor monitor;
  struct Row {
    const char* name;
    std::function<void(ThreadPool&)> prepare;
  };
  const Row rows[] = {
      {"never started", [](ThreadPool&) {}},
      {"stopped", [](ThreadPool& pool) { pool.Start(2, 0, AlwaysTrue); pool.Stop(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture per row keeps the expected error count at one, whatever the row before it
    // logged.
    LogCapture log;
    ThreadPool pool({&monitor});
    row.prepare(pool);
    bool executed = false, destroyed = false;
    // Post takes ownership of the command, so a refused one is already destroyed when Post
    // returns.
    pool.Post(MakeCommand([&] { executed = true; }, {}, [&] { destroyed = true; }));
    EXPECT_FALSE(executed);
    EXPECT_TRUE(destroyed);
    const auto errors = log.Texts(norv::log::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. The source position between head and tail is matched just by its file name, so edits
    // that shift lines there do not break the test.
    EXPECT_EQ(errors[0].rfind(kInternalErrorHead, 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("ThreadPool.cpp:"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].substr(errors[0].size() - std::string(kInternalErrorTail).size()), kInternalErrorTail);
  }
}

TEST_F(ThreadPoolTest, CancelCounterDecidesWhetherTheCommandIsQueued) {
  for (int counter : {0, 1, 3}) {
    SCOPED_TRACE(counter);
    ThreadPool pool({&monitor});
    pool.Start(0, 0, AlwaysTrue);  // no workers: only Stop runs what was queued
    std::atomic<int> cancel{counter};
    bool executed = false, destroyed = false;
    pool.Post(MakeCommand([&] { executed = true; }, {}, [&] { destroyed = true; }), &cancel);
    // With a counter of 0 the command is still sitting in the queue here, so it is not yet
    // destroyed; with 1 or 3 it was dropped inside Post.
    EXPECT_EQ(destroyed, counter != 0) << "a cancelled command is destroyed at once";
    pool.Stop();
    EXPECT_EQ(executed, counter == 0);
    EXPECT_TRUE(destroyed);
  }
  EXPECT_TRUE(log.Texts(norv::log::ERROR).empty());
}

TEST_F(ThreadPoolTest, PostWaitsForRoomWhileTheLimitIsReached) {
  ThreadPool pool({&monitor});
  pool.Start(1, 2, AlwaysTrue);
  Gate busy, release;
  pool.Post(MakeCommand([&] {
    busy.Open();
    release.Wait();
  }));
  ASSERT_TRUE(busy.Wait());  // the worker holds the first command

  // The second flag starts as true so that a dequeue hook that never runs fails the test as well.
  std::atomic<bool> thirdReturned{false}, thirdReturnedAtFirstTake{true};
  // The held command has left the queue, so this one and the next fill the limit of 2. Its dequeue
  // hook records whether the waiting post had already returned when the first place became free.
  pool.Post(MakeCommand([] {}, [&] { thirdReturnedAtFirstTake = thirdReturned.load(); }));
  pool.Post(MakeCommand([] {}));
  auto third = std::async(std::launch::async, [&] {
    pool.Post(MakeCommand([] {}));
    thirdReturned = true;
  });
  // A poster thread that is merely slow to start would also time out here, which is why the flag
  // taken at the first dequeue is checked at the end too.
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "the third post did not wait for room";
  release.Open();
  ASSERT_EQ(third.wait_for(kPatience), std::future_status::ready);
  pool.Stop();
  EXPECT_FALSE(thirdReturnedAtFirstTake) << "the third post returned before a command left the full queue";
}

TEST_F(ThreadPoolTest, SetLimitZeroReleasesAWaitingPoster) {
  ThreadPool pool({&monitor});
  pool.Start(0, 1, AlwaysTrue);
  pool.Post(MakeCommand([] {}));
  auto second = std::async(std::launch::async, [&] { pool.Post(MakeCommand([] {})); });
  // Zero means no limit. If the second post is already waiting it is woken, and if it has not
  // begun it goes straight through, so the test holds in either order.
  pool.SetLimit(0);
  EXPECT_EQ(second.wait_for(kPatience), std::future_status::ready);
  pool.Stop();
}

TEST_F(ThreadPoolTest, StopWithoutWorkersRunsTheQueueInOrderOnTheStoppingThread) {
  ThreadPool pool({&monitor});
  pool.Start(0, 0, AlwaysTrue);
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    // The index is captured by value because the loop variable is gone when Stop runs the
    // commands. The vectors need no lock, as the commands run on the stopping thread.
    pool.Post(MakeCommand([&, i] {
      ran.push_back(i);
      threads.push_back(std::this_thread::get_id());
      // Follow-up work posted while the pool drains must not be lost.
      if (i == 4) pool.Post(MakeCommand([&] { ran.push_back(5); }));
    }));
  }
  pool.Stop();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_FALSE(pool.IsStarted());
}

TEST_F(ThreadPoolTest, StopRunsEveryQueuedCommandBeforeItReturns) {
  ThreadPool pool({&monitor});
  pool.Start(1, 0, AlwaysTrue);
  Gate busy, release;
  pool.Post(MakeCommand([&] {
    busy.Open();
    release.Wait();
  }));
  ASSERT_TRUE(busy.Wait());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) pool.Post(MakeCommand([&] { ++ran; }));
  // The count is read directly after Stop on the same thread, so a Stop that returned before the
  // queue was empty would yield less than 5.
  auto stopping = std::async(std::launch::async, [&] {
    pool.Stop();
    return ran.load();
  });
  release.Open();
  ASSERT_EQ(stopping.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(stopping.get(), 5);
  EXPECT_EQ(pool.WorkerCount(), 0u);
}

TEST_F(ThreadPoolTest, ACommandThatThrowsIsLoggedAndThePoolRunsOn) {
  // The first is logged with its message; the second is not derived from std::exception, so there
  // is no text to log but "unknown exception". With one worker the errors arrive in posting order.
  const std::function<void()> throwers[] = {
      [] { throw std::runtime_error("broken command"); },
      [] { throw 42; },
  };
  ThreadPool pool({&monitor});
  pool.Start(1, 0, AlwaysTrue);
  for (const auto& thrower : throwers) pool.Post(MakeCommand(thrower));
  std::promise<void> after;
  pool.Post(MakeCommand([&] { after.set_value(); }));
  ASSERT_EQ(after.get_future().wait_for(kPatience), std::future_status::ready);
  pool.Stop();
  const auto errors = log.Texts(norv::log::ERROR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("broken command"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("unknown exception"), std::string::npos) << errors[1];
}

TEST_F(ThreadPoolTest, ManyPostersAndWorkersRunEachCommandOnce) {
  ThreadPool pool({&monitor});
  pool.Start(7, 0, AlwaysTrue);
  constexpr int kPosters = 3, kEach = 2000;
  std::vector<std::atomic<int>> runs(kPosters * kEach);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      // Poster p owns the numbers from p * 2000 to p * 2000 + 1999, so the three ranges cover 0 to
      // 5999 without overlap and a lost or repeated command shows up by its number.
      for (int i = 0; i < kEach; ++i) pool.Post(MakeCommand([&runs, n = p * kEach + i] { ++runs[n]; }));
    });
  }
  // The posters must finish before Stop, because a post to a stopped pool is refused and its
  // command would never run.
  for (auto& poster : posters) poster.join();
  pool.Stop();
  for (std::size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << "command " << n;
}

TEST_F(ThreadPoolTest, AWorkerWhoseInitialisationFailsUnregistersAndEnds) {
  ThreadPool pool({&monitor});
  pool.Start(2, 0, [] { return false; });
  bool executed = false;
  pool.Post(MakeCommand([&] { executed = true; }));
  pool.Stop();  // joins the ended workers, then runs the command itself
  EXPECT_TRUE(executed);
  EXPECT_EQ(monitor.Size(), 0u);
  const auto errors = log.Texts(norv::log::ERROR);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& error : errors) {
    EXPECT_EQ(error.rfind("Worker thread ", 0), 0u) << error;
    EXPECT_NE(error.find(" failed to initialze"), std::string::npos) << error;
  }
}

TEST_F(ThreadPoolTest, AnIdleWorkerSendsKeepAlivesAtItsDeadlineAndLogsNothingElse) {
  // With a 60 ms interval and a 20 ms margin, a keep-alive falls due 40 ms after the previous one,
  // so three of them take little time.
  ThreadPool pool({&monitor, 60ms, 20ms});
  pool.Start(1, 0, AlwaysTrue);
  std::promise<pid_t> worker;
  pool.Post(MakeCommand([&] { worker.set_value(plat::thread::CurrentId()); }));
  auto id = worker.get_future();
  ASSERT_EQ(id.wait_for(kPatience), std::future_status::ready);
  const pid_t thread = id.get();
  ASSERT_TRUE(monitor.WaitForKeepAlives(thread, 3, kPatience)) << "the idle worker did not wake at its deadline";
  pool.Stop();
  EXPECT_FALSE(monitor.Find(thread)) << "the worker did not unregister";

  for (const auto& record : log.Records()) {
    // The comparison covers WARN and the levels numbered below it, so a warning or an error from
    // an idle worker fails the test.
    if (record.level <= norv::log::WARN) ADD_FAILURE() << record.text;
  }
  const std::string id_text = std::to_string(thread);
  EXPECT_EQ(log.Count("Worker thread " + id_text + ": Take care now. Bye-bye then."), 1);
  EXPECT_EQ(log.Count("Thread Monitor Client - registering thread " + id_text + " (Worker Thread)."), 1);
  EXPECT_EQ(log.Count("Thread Monitor - thread " + id_text + " unregistered."), 1);
}

}  // namespace
