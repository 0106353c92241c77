// The periodic timer on its own thread: period, stop from another thread and
// from its own callback, and a period below 1.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/LogLevel.h"
#include "support/BoundedWait.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "utilities/GenericTimer.h"

namespace {

using norv_timer::generic_timer;

// Counts the callback's runs and the threads they ran on.
class Calls {
 public:
  void Add() {
    // The timer's thread adds entries while the test's thread reads them, so every access to
    // threads_ takes the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before waiting, so calls made earlier count as well. False means the
    // limit passed with fewer than count calls.
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return threads_.size() >= count; });
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, which the caller can go through without the lock.
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread::id> threads_;
};

TEST(GenericTimerTest, CallsBackEveryPeriodOnItsOwnThreadUntilStoppedFromAnother) {
  testsupport::LogCapture log;
  Calls calls;
  // The callback refers to calls, which is declared first and so is destroyed after the timer.
  generic_timer timer([&calls] { calls.Add(); }, 1);
  timer.Start();
  ASSERT_TRUE(calls.WaitFor(3));
  timer.Stop();
  // Joined: nothing can run any more.
  const std::vector<std::thread::id> threads = calls.Threads();
  for (const std::thread::id& id : threads) {
    EXPECT_EQ(threads.front(), id);
    EXPECT_NE(std::this_thread::get_id(), id);
  }
  // A second Stop must do nothing: the number of calls stays the same, and the checks below find
  // each stop message once.
  timer.Stop();
  EXPECT_EQ(threads.size(), calls.Threads().size());
  EXPECT_EQ(1, log.Count("generic_timer created with 1 millisec timeout", norv::log::DEBUG));
  EXPECT_EQ(1, log.Count("generic_timer stopping", norv::log::DEBUG));
  EXPECT_EQ(1, log.Count("generic_timer stopped", norv::log::DEBUG));
}

TEST(GenericTimerTest, APeriodBelowOneEndsItBeforeAnyCall) {
  for (int period : {0, -5}) {
    SCOPED_TRACE(period);
    Calls calls;
    generic_timer timer([&calls] { calls.Add(); }, period);
    timer.Start();
    // Arming runs on the timer's thread and marks the end.
    ASSERT_TRUE(testsupport::FinishesInTime([&timer] {
      while (timer.Period() != -1) std::this_thread::yield();
    }));
    // Stop comes after the period has turned to -1, so it is the arming, not this call, that kept
    // the callback from running.
    timer.Stop();
    EXPECT_TRUE(calls.Threads().empty());
  }
}

TEST(GenericTimerTest, StoppedWithoutStartNeverCalls) {
  Calls calls;
  {
    // The inner block destroys the timer before the count is read, which also covers destruction
    // without Start or Stop.
    generic_timer timer([&calls] { calls.Add(); }, 1);
  }
  EXPECT_TRUE(calls.Threads().empty());
}

TEST(GenericTimerTest, ItsOwnCallbackMayDestroyIt) {
  Calls calls;
  // The callback shares ownership of the slot that holds its own timer. That is a cycle, broken
  // when the callback empties the slot.
  auto holder = std::make_shared<std::unique_ptr<generic_timer>>();
  std::atomic<bool> destroyed{false};
  *holder = std::make_unique<generic_timer>(
      [holder, &calls, &destroyed] {
        calls.Add();
        if (*holder) {
          // The move empties the slot first, so a further run would find nothing to destroy.
          // reset() then destroys the timer from inside its own callback, and the store after it
          // still reads a capture, so the running callback must outlive the timer object.
          std::unique_ptr<generic_timer> last = std::move(*holder);
          last.reset();
          destroyed.store(true);
        }
      },
      1);
  // The pointer is fetched before Start, because afterwards the callback may empty the slot on the
  // other thread at any moment.
  generic_timer* timer = holder->get();
  timer->Start();
  ASSERT_TRUE(calls.WaitFor(1));
  ASSERT_TRUE(testsupport::FinishesInTime([&destroyed] {
    while (!destroyed.load()) std::this_thread::yield();
  }));
  // The timer had a period of 1 ms, yet no second call may follow its destruction.
  EXPECT_EQ(1u, calls.Threads().size());
  holder.reset();
}

}  // namespace
