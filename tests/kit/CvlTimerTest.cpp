/*
 * Exercises timers and the loop whose thread runs their callbacks, together with posted tasks and
 * watched descriptors. Most tests drive a manual clock, so a timer falls due when the test moves
 * the clock and pokes the loop, not when real time passes. Promises and a condition variable bring
 * results back from the loop thread. To show that a callback did not run, a test first posts a
 * task and waits for it, so that the loop has dealt with earlier work before the result is read.
 */
#include "platform/kit/CvlTimer.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/KitAllocatorFixture.h"
#include "kit/KitWait.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "support/HangLimit.h"

namespace {

// Clock times here are in nanoseconds, so 10 * kMs is 10,000,000 of them.
constexpr int64_t kMs = 1000000;

class CvlTimerTest : public KitAllocatorTest {
 protected:
  void SetUp() override {
    // The clock is installed before the loop is built and taken away only after the loop is
    // destructed, so the loop thread never runs on a different source.
    CvlClockSetSource(CvlManualClockInit(&clock_, 1000 * kMs, 0));
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, alloc_), nullptr);
  }
  void TearDown() override {
    CvlSocketTimerLoopDestruct(&loop_);
    CvlClockSetSource(nullptr);
    KitAllocatorTest::TearDown();
  }
  // Moves the clock and lets the loop see it.
  void Advance(int64_t ns) {
    CvlManualClockAdvance(&clock_, ns);
    CvlSocketTimerLoopPoke(&loop_);
  }
  // Returns once the loop has finished everything it had to do before.
  void Barrier() {
    std::promise<void> done;
    // The task gets a pointer to a promise on this stack frame; waiting for the future keeps the
    // frame alive until the task has used it.
    ASSERT_TRUE(CvlSocketTimerLoopPost(
        &loop_, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done));
    ASSERT_EQ(done.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  }
  std::vector<std::string> Fired() {
    // Returns a copy made under the lock, as the loop thread may append at any moment.
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }
  bool WaitFired(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is tested before sleeping, so a callback that ran before this call is not missed.
    // Gives false if the limit passes first.
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return fired_.size() >= count; });
  }

  // A callback gets a single user pointer, so this carries both the fixture and the label to log.
  // It must outlive its started timer.
  struct Named {
    CvlTimerTest* test;
    std::string name;
  };
  static void Record(CvlTimer*, void* user) {
    auto* named = static_cast<Named*>(user);
    CvlTimerTest* t = named->test;
    std::lock_guard<std::mutex> lock(t->mutex_);
    // A callback on the wrong thread logs a longer name, so the plain comparisons of Fired() check
    // the thread as well as the order.
    t->fired_.push_back(named->name + (CvlSocketTimerLoopIsLoopThread(&t->loop_) ? "" : " off the loop thread"));
    t->changed_.notify_all();
  }

  CvlManualClock clock_;
  CvlSocketTimerLoop loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> fired_;
};

TEST_F(CvlTimerTest, FireOnceInTimeOrderOnTheLoopThreadAsTheClockMoves) {
  Named a{this, "a"}, b{this, "b"}, c{this, "c"}, d{this, "d"};
  CvlTimer* ta = CvlTimerCreate(&loop_, Record, &a, nullptr);
  CvlTimer* tb = CvlTimerCreate(&loop_, Record, &b, nullptr);
  CvlTimer* tc = CvlTimerCreate(&loop_, Record, &c, nullptr);
  CvlTimer* td = CvlTimerCreate(&loop_, Record, &d, nullptr);
  // The clock stands at 1000 ms, which puts b at 1010, c and d at 1020 and a at 1030. The first
  // advance reaches 1015 and releases b alone; the second reaches 1115 and releases the rest in
  // order of time, with c before d because it was started first.
  ASSERT_TRUE(CvlTimerStartAt(ta, 1030 * kMs));
  ASSERT_TRUE(CvlTimerStartAfter(tb, 10 * kMs));
  ASSERT_TRUE(CvlTimerStartAt(tc, 1020 * kMs));
  ASSERT_TRUE(CvlTimerStartAt(td, 1020 * kMs));  // same time as c, started later
  Barrier();
  EXPECT_TRUE(Fired().empty());
  Advance(15 * kMs);
  ASSERT_TRUE(WaitFired(1));
  Barrier();
  EXPECT_EQ(Fired(), (std::vector<std::string>{"b"}));
  // Firing ends the started state, so a timer has to be started again for another run.
  EXPECT_FALSE(CvlTimerStarted(tb));
  Advance(100 * kMs);
  ASSERT_TRUE(WaitFired(4));
  Barrier();
  EXPECT_EQ(Fired(), (std::vector<std::string>{"b", "c", "d", "a"}));
  // Started again, a timer fires again; a time already past fires at once.
  ASSERT_TRUE(CvlTimerStartAt(tb, 0));
  ASSERT_TRUE(WaitFired(5));
  for (CvlTimer* t : {ta, tb, tc, td}) CvlTimerDestroy(t);
}

TEST_F(CvlTimerTest, AStoppedOrMovedTimerDoesNotFireAtItsOldTime) {
  Named a{this, "a"}, b{this, "b"};
  CvlTimer* ta = CvlTimerCreate(&loop_, Record, &a, nullptr);
  CvlTimer* tb = CvlTimerCreate(&loop_, Record, &b, nullptr);
  ASSERT_TRUE(CvlTimerStartAfter(ta, 10 * kMs));
  ASSERT_TRUE(CvlTimerStartAfter(tb, 10 * kMs));
  CvlTimerStop(ta);
  ASSERT_TRUE(CvlTimerStartAfter(tb, 50 * kMs));  // moved
  // At 1020 ms the old time of 1010 has passed for both, but b now waits for 1050. The next
  // advance reaches 1060, where b fires once and the stopped a stays silent.
  Advance(20 * kMs);
  Barrier();
  EXPECT_TRUE(Fired().empty());
  Advance(40 * kMs);
  ASSERT_TRUE(WaitFired(1));
  Barrier();
  EXPECT_EQ(Fired(), (std::vector<std::string>{"b"}));
  CvlTimerDestroy(ta);
  CvlTimerDestroy(tb);
}

TEST_F(CvlTimerTest, StoppingRestartingOrDestroyingFromItsOwnCallbackIsSafe) {
  struct Self {
    std::atomic<int> calls{0};
    std::promise<void> third;
  };
  // One timer for each thing a callback may do to itself; all three fall due in the same advance.
  Self stopper, destroyer, restarter;
  CvlTimer* ts = CvlTimerCreate(
      &loop_,
      [](CvlTimer* t, void* user) {
        ++static_cast<Self*>(user)->calls;
        CvlTimerStop(t);
      },
      &stopper, nullptr);
  CvlTimer* td = CvlTimerCreate(
      &loop_,
      [](CvlTimer* t, void* user) {
        ++static_cast<Self*>(user)->calls;
        CvlTimerDestroy(t);  // freed after this returns: ASan sees any later touch
      },
      &destroyer, nullptr);
  CvlTimer* tr = CvlTimerCreate(
      &loop_,
      [](CvlTimer* t, void* user) {
        auto* self = static_cast<Self*>(user);
        const int calls = ++self->calls;
        // A delay of 0 is due without moving the clock, so calls 1 and 2 each lead to another and
        // call 3 ends the series. The promise is set on that call alone, since setting it twice
        // would throw.
        if (calls < 3) CvlTimerStartAfter(t, 0);  // again, in the next round
        if (calls == 3) self->third.set_value();
      },
      &restarter, nullptr);
  for (CvlTimer* t : {ts, td, tr}) ASSERT_TRUE(CvlTimerStartAfter(t, kMs));
  Advance(kMs);
  ASSERT_EQ(restarter.third.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  Barrier();
  EXPECT_EQ(stopper.calls, 1);
  EXPECT_EQ(destroyer.calls, 1);
  EXPECT_EQ(restarter.calls, 3);
  // The destroyer is left out here because its own callback already destroyed it.
  CvlTimerDestroy(ts);
  CvlTimerDestroy(tr);
}

TEST_F(CvlTimerTest, StopFromAnotherThreadReturnsOnlyAfterARunningCallback) {
  struct Gate {
    std::promise<void> entered, release;
    std::atomic<bool> finished{false};
  } gate;
  CvlTimer* t = CvlTimerCreate(
      &loop_,
      [](CvlTimer*, void* user) {
        auto* g = static_cast<Gate*>(user);
        g->entered.set_value();
        // Holds the loop thread inside the callback, so the timer counts as running while the
        // other thread calls stop.
        g->release.get_future().wait();
        g->finished = true;
      },
      &gate, nullptr);
  ASSERT_TRUE(CvlTimerStartAfter(t, kMs));
  Advance(kMs);
  ASSERT_EQ(gate.entered.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  std::atomic<bool> finishedWhenStopped{false};
  std::promise<void> stopping;
  std::thread stopper([&] {
    stopping.set_value();
    CvlTimerStop(t);
    // Read straight after stop returns. The callback sets the flag as its last act, so true here
    // means that stop did not return ahead of it.
    finishedWhenStopped = gate.finished.load();
  });
  // The callback goes on only once the stopper is on its way into Stop.
  stopping.get_future().wait();
  gate.release.set_value();
  stopper.join();
  EXPECT_TRUE(finishedWhenStopped.load());
  CvlTimerDestroy(t);
}

// The thread is blocked (asleep in the kernel), as it is once it waits for
// a running callback.
bool ThreadAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The thread name sits in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one to search for. The state letter follows one space later: in "12 (x) S" the bracket is
  // at index 5 and the state at 7. A thread that has gone gives an empty line and so false.
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST_F(CvlTimerTest, ACallbackThatStartsItsTimerAgainWhileAnotherThreadStopsOrDestroysItFiresNoMore) {
  struct Case {
    const char* name;
    void (*end)(CvlTimer*);
  };
  // Both ways of ending a timer share one signature and run through the same steps. After the
  // destroy case t is gone, which is why the later uses of t are limited to the stop case.
  const Case cases[] = {{"stop", CvlTimerStop}, {"destroy", CvlTimerDestroy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Gate {
      std::promise<void> entered, release;
      std::atomic<int> calls{0};
    } gate;
    CvlTimer* t = CvlTimerCreate(
        &loop_,
        [](CvlTimer* self, void* user) {
          auto* g = static_cast<Gate*>(user);
          // An unwanted second call is only counted; going further would set the promise twice and
          // throw.
          if (++g->calls > 1) return;
          g->entered.set_value();
          g->release.get_future().wait();
          // This start comes while the other thread is already waiting to end the timer, and it
          // must lose: the timer may not stay started.
          CvlTimerStartAfter(self, kMs);
        },
        &gate, nullptr);
    ASSERT_TRUE(CvlTimerStartAfter(t, kMs));
    Advance(kMs);
    ASSERT_EQ(gate.entered.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
    std::atomic<pid_t> enderTid{0};
    std::thread ender([&] {
      // Published before the call that blocks, so that the test can look up this thread's state.
      // Zero means the thread has not got this far.
      enderTid = ::gettid();
      c.end(t);
    });
    // The callback starts the timer again only once the ender waits for it.
    ASSERT_TRUE(KitWaitUntil([&] { return enderTid != 0 && ThreadAsleep(enderTid); }));
    gate.release.set_value();
    ender.join();
    if (c.end == CvlTimerStop) EXPECT_FALSE(CvlTimerStarted(t));
    // Moves the clock by exactly the delay the callback asked for, so a restart that survived
    // would now be due and raise the count to 2.
    Advance(kMs);
    Barrier();
    Barrier();  // a timer due in the round the first barrier ran in has fired by now
    EXPECT_EQ(gate.calls, 1);
    if (c.end == CvlTimerStop) CvlTimerDestroy(t);
  }
}

TEST_F(CvlTimerTest, WaitingForTheRunningCallbackReturnsOnlyOnceTheTimerItDestroyedIsFreed) {
  struct Gate {
    std::promise<void> entered, release;
  } gate;
  CvlTimer* t = CvlTimerCreate(
      &loop_,
      [](CvlTimer* self, void* user) {
        auto* g = static_cast<Gate*>(user);
        // Destroying from inside the callback returns at once instead of waiting for the callback
        // to end, and the callback then keeps running without touching the timer.
        CvlTimerDestroy(self);
        g->entered.set_value();
        g->release.get_future().wait();
      },
      &gate, nullptr);
  ASSERT_TRUE(CvlTimerStartAfter(t, kMs));
  Advance(kMs);
  ASSERT_EQ(gate.entered.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  std::promise<void> waiting;
  std::thread releaser([&] {
    waiting.get_future().wait();
    gate.release.set_value();
  });
  // Let go only once this thread is on its way into the wait.
  waiting.set_value();
  CvlSocketTimerLoopWaitCallback(&loop_);
  // The timer was created with a null allocator and so came from the loop's, alloc_. A count of 0
  // shows that its block was already given back when the wait returned.
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0) << "the owner may free the timer's allocator now";
  releaser.join();
  CvlSocketTimerLoopWaitCallback(&loop_);  // none running: at once
}

TEST_F(CvlTimerTest, TimersComeFromTheirAllocatorAndFailWithIt) {
  // With a limit of 0 the very next request is refused, and creation must report that as null.
  CvlTestAllocatorFailAfter(alloc_, 0);
  EXPECT_EQ(CvlTimerCreate(&loop_, Record, nullptr, nullptr), nullptr);
  CvlTestAllocatorNoFailure(alloc_);
  CvlTimer* t = CvlTimerCreate(&loop_, Record, nullptr, nullptr);
  // Exactly one block: the timer itself, taken from the loop's allocator because none was passed.
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 1);
  CvlTimerDestroy(t);
}

// A posted task that posts its next (a chain of work) keeps the queue of
// posted work never empty: timers due and readable sockets still get their
// turn. The verdict counts the chain's steps, never time.
TEST_F(CvlTimerTest, APostedTaskThatPostsItsNextLeavesTimersAndSocketsServed) {
  // Ends the chain if the timer or the socket is starved, so the test fails on its counts instead
  // of running on.
  constexpr int kGiveUpAfter = 2000;
  struct Chain {
    CvlSocketTimerLoop* loop;
    std::atomic<int> steps{0};
    // -1 means not served yet; 0 is a real result, as either may be served before the first step
    // runs.
    std::atomic<int> stepsWhenFired{-1};
    std::atomic<int> stepsWhenRead{-1};
    std::promise<void> ended;
  } chain;
  chain.loop = &loop_;
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  const uint64_t one = 1;
  // A nonzero counter makes the descriptor readable from the start.
  ASSERT_EQ(write(fd, &one, sizeof one), 8);
  CvlWatch* watch = CvlSocketTimerLoopWatch(
      &loop_, fd, EPOLLIN,
      [](CvlWatch*, uint32_t, void* user) {
        auto* c = static_cast<Chain*>(user);
        // Nothing reads the counter back, so the descriptor stays readable and this may run again.
        // Only the first step count is kept.
        if (c->stepsWhenRead < 0) c->stepsWhenRead = c->steps.load();
      },
      &chain);
  ASSERT_NE(watch, nullptr);
  CvlTimer* timer = CvlTimerCreate(
      &loop_,
      [](CvlTimer*, void* user) {
        auto* c = static_cast<Chain*>(user);
        c->stepsWhenFired = c->steps.load();
      },
      &chain, nullptr);
  ASSERT_NE(timer, nullptr);
  struct Step {
    static void Run(void* p) {
      auto* c = static_cast<Chain*>(p);
      const int steps = ++c->steps;
      // The post comes last in the condition, so the next step is queued only while something is
      // still unserved and the limit is not reached. If it is refused, the chain ends here too,
      // which keeps the promise from being left unset or set twice.
      if ((c->stepsWhenFired >= 0 && c->stepsWhenRead >= 0) || steps >= kGiveUpAfter ||
          !CvlSocketTimerLoopPost(c->loop, &Run, c)) {
        c->ended.set_value();
      }
    }
  };
  ASSERT_TRUE(CvlSocketTimerLoopPost(&loop_, &Step::Run, &chain));
  ASSERT_TRUE(CvlTimerStartAt(timer, 0));  // due at once
  ASSERT_EQ(chain.ended.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  // The watch is removed before its descriptor is closed, and both it and the timer go while the
  // chain they point to still exists.
  CvlSocketTimerLoopUnwatch(watch);
  CvlTimerDestroy(timer);
  close(fd);
  // Each waits for at most a turn of the chain, never for its end.
  EXPECT_GE(chain.stepsWhenFired, 0) << "the timer never fired";
  EXPECT_LE(chain.stepsWhenFired, 2);
  EXPECT_GE(chain.stepsWhenRead, 0) << "the socket was never read";
  EXPECT_LE(chain.stepsWhenRead, 2);
  EXPECT_LT(chain.steps, kGiveUpAfter);
}

TEST(CvlTimerLoopTest, ALoopEndedWithStartedTimersNeverFiresThem) {
  CvlManualClock clock;
  CvlClockSetSource(CvlManualClockInit(&clock, 0, 0));
  CvlSocketTimerLoop loop;
  ASSERT_NE(CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr), nullptr);
  int calls = 0;
  CvlTimer* t = CvlTimerCreate(&loop, [](CvlTimer*, void* user) { ++*static_cast<int*>(user); }, &calls, nullptr);
  ASSERT_TRUE(CvlTimerStartAfter(t, kMs));
  // The timer is due at 1 ms and the clock still reads 0, so the loop ends with it pending. Moving
  // to 10 ms afterwards must not run it.
  CvlSocketTimerLoopDestruct(&loop);
  CvlManualClockAdvance(&clock, 10 * kMs);
  EXPECT_EQ(calls, 0);
  // Once its loop has ended, a timer refuses to start but can still be destroyed.
  EXPECT_FALSE(CvlTimerStartAfter(t, 0));
  CvlTimerDestroy(t);
  CvlClockSetSource(nullptr);
}

TEST(CvlTimerLoopTest, RealClockTimersFireWithoutPokes) {
  CvlSocketTimerLoop loop;
  ASSERT_NE(CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr), nullptr);
  std::promise<void> fired;
  CvlTimer* t = CvlTimerCreate(
      &loop, [](CvlTimer*, void* user) { static_cast<std::promise<void>*>(user)->set_value(); }, &fired, nullptr);
  // No manual clock is installed and nothing pokes the loop, so it has to wake by itself when the
  // millisecond is over.
  ASSERT_TRUE(CvlTimerStartAfter(t, kMs));
  EXPECT_EQ(fired.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  CvlTimerDestroy(t);
  CvlSocketTimerLoopDestruct(&loop);
}

}  // namespace
