/*
 * Checks the kit's locking and waiting primitives: the re-entrant critical section, atomic
 * counters, the bounded semaphore and the blocking queue. Single-threaded steps pin down limits
 * and immediate answers, then helper threads block or compete. Where a test must know that a
 * thread is blocked in the queue, it polls the queue's waiter count instead of sleeping. Many
 * waits carry a time limit, so a lost wake-up shows as a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "kit/KitWait.h"
#include "platform/kit/CvlAtomic.h"
#include "platform/kit/CvlBlockingQueue.h"
#include "platform/kit/CvlCriticalSection.h"
#include "platform/kit/CvlSemaphore.h"
#include "support/HangLimit.h"

namespace {

// The shared hang limit in nanoseconds, the unit the semaphore and queue waits take.
constexpr int64_t kHangNs = std::chrono::nanoseconds(testsupport::kHangLimit).count();

TEST(CvlCriticalSectionTest, SameThreadReentersOtherThreadsWait) {
  CvlCriticalSection section;
  ASSERT_TRUE(CvlCriticalSectionInit(&section));
  CvlCriticalSectionEnter(&section);
  CvlCriticalSectionEnter(&section);  // a listener calling back into its object
  // A successful try counts as a hold like any other: the section is now held three times and
  // needs three leaves.
  EXPECT_TRUE(CvlCriticalSectionTryEnter(&section));
  // The probe needs a thread of its own, since the holder would simply enter again. It leaves at
  // once if it got in, so that no finished thread keeps the section.
  EXPECT_FALSE(std::async(std::launch::async, [&] {
                 const bool got = CvlCriticalSectionTryEnter(&section);
                 if (got) CvlCriticalSectionLeave(&section);
                 return got;
               }).get());
  CvlCriticalSectionLeave(&section);
  CvlCriticalSectionLeave(&section);
  EXPECT_FALSE(std::async(std::launch::async, [&] {
                 const bool got = CvlCriticalSectionTryEnter(&section);
                 if (got) CvlCriticalSectionLeave(&section);
                 return got;
               }).get());  // still held once
  CvlCriticalSectionLeave(&section);
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                const bool got = CvlCriticalSectionTryEnter(&section);
                if (got) CvlCriticalSectionLeave(&section);
                return got;
              }).get());
  CvlCriticalSectionDelete(&section);
}

TEST(CvlAtomicTest, CountsFromManyThreadsAndReturnsTheNewValue) {
  volatile int32_t count = 0;
  EXPECT_EQ(CvlAtomicIncrement(&count), 1);
  EXPECT_EQ(CvlAtomicDecrement(&count), 0);
  std::atomic<int> zeros{0};
  std::vector<std::thread> threads;
  // Each thread increments before it decrements, so its share is never negative and no decrement
  // may return -1. The paired steps cancel out and the last loop leaves 4 * 1000 = 4000; a lost
  // update would change that total.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CvlAtomicIncrement(&count);
        if (CvlAtomicDecrement(&count) == -1) ++zeros;  // never below zero
      }
      for (int i = 0; i < 1000; ++i) CvlAtomicIncrement(&count);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(CvlAtomicRead(&count), 4000);
  EXPECT_EQ(zeros.load(), 0);
}

TEST(CvlSemaphoreTest, CountsUpToItsMaximumAndWakesAWaiter) {
  CvlSemaphore s;
  // The arguments are the initial count and the maximum. A start above the maximum is refused, and
  // so is a maximum of 0.
  EXPECT_EQ(CvlSemaphoreConstruct(&s, 2, 1), nullptr);
  EXPECT_EQ(CvlSemaphoreConstruct(&s, 0, 0), nullptr);
  ASSERT_NE(CvlSemaphoreConstruct(&s, 1, 2), nullptr);
  EXPECT_TRUE(CvlSemaphoreRelease(&s));
  EXPECT_FALSE(CvlSemaphoreRelease(&s));  // at its maximum
  EXPECT_EQ(CvlSemaphoreCount(&s), 2u);
  EXPECT_TRUE(CvlSemaphoreWaitFor(&s, 0));
  CvlSemaphoreWait(&s);
  EXPECT_FALSE(CvlSemaphoreWaitFor(&s, 0));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    CvlSemaphoreWait(&s);
    taken = true;
  });
  // Holds whether or not the waiter has reached its wait yet, because the count is 0 until the
  // release below.
  EXPECT_FALSE(taken.load());
  EXPECT_TRUE(CvlSemaphoreRelease(&s));
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(CvlSemaphoreCount(&s), 0u);
  CvlSemaphoreDestruct(&s);
}

TEST(CvlSemaphoreTest, ManyProducersAndConsumersBalance) {
  CvlSemaphore s;
  // The maximum is far above the 3000 releases, so none can be refused even if the producers run
  // first.
  ASSERT_NE(CvlSemaphoreConstruct(&s, 0, 32768), nullptr);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // A wait that times out is not counted, so a lost wake-up leaves the total below 3000
      // instead of hanging the test.
      for (int i = 0; i < 1000; ++i)
        if (CvlSemaphoreWaitFor(&s, kHangNs)) ++taken;
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) EXPECT_TRUE(CvlSemaphoreRelease(&s));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 3000);
  EXPECT_EQ(CvlSemaphoreCount(&s), 0u);
  CvlSemaphoreDestruct(&s);
}

class CvlBlockingQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(CvlBlockingQueueConstruct(&q_, 16), nullptr); }
  void TearDown() override { CvlBlockingQueueDestruct(&q_); }
  // Fills the queue to its capacity with the numbers 1 to 16 cast to pointers. They are only
  // compared, never followed, and make the order of the pops visible.
  void Fill() {
    for (uintptr_t i = 1; i <= 16; ++i)
      ASSERT_EQ(CvlBlockingQueuePush(&q_, reinterpret_cast<void*>(i), 0), CVL_QUEUE_OK);
  }
  CvlBlockingQueue q_;
};

TEST_F(CvlBlockingQueueTest, PushBlocksWhileFullUntilAPop) {
  Fill();
  // The refused entry must leave no trace: the pops below find 1 to 17 and no null in between.
  EXPECT_EQ(CvlBlockingQueuePush(&q_, nullptr, 0), CVL_QUEUE_TIMEOUT);
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    EXPECT_EQ(CvlBlockingQueuePush(&q_, reinterpret_cast<void*>(17), kCvlWaitForever), CVL_QUEUE_OK);
    pushed = true;
  });
  // Waits until the pusher is counted as blocked in the queue; before that, the check that it has
  // not pushed would prove nothing.
  ASSERT_TRUE(KitWaitUntil([&] { return CvlBlockingQueueWaiters(&q_) == 1; }));
  EXPECT_FALSE(pushed.load());
  void* entry = nullptr;
  ASSERT_EQ(CvlBlockingQueuePop(&q_, &entry, 0), CVL_QUEUE_OK);
  EXPECT_EQ(entry, reinterpret_cast<void*>(1));
  pusher.join();
  EXPECT_TRUE(pushed.load());
  for (uintptr_t i = 2; i <= 17; ++i) {
    ASSERT_EQ(CvlBlockingQueuePop(&q_, &entry, 0), CVL_QUEUE_OK);
    EXPECT_EQ(entry, reinterpret_cast<void*>(i));
  }
}

TEST_F(CvlBlockingQueueTest, PopBlocksWhileEmptyUntilAPush) {
  void* entry = nullptr;
  EXPECT_EQ(CvlBlockingQueuePop(&q_, &entry, 0), CVL_QUEUE_TIMEOUT);
  // Carries the entry to the test thread, which can then wait for it with a time limit before it
  // joins.
  std::promise<void*> popped;
  std::thread popper([&] {
    void* got = nullptr;
    EXPECT_EQ(CvlBlockingQueuePop(&q_, &got, kCvlWaitForever), CVL_QUEUE_OK);
    popped.set_value(got);
  });
  ASSERT_TRUE(KitWaitUntil([&] { return CvlBlockingQueueWaiters(&q_) == 1; }));
  int item = 0;
  ASSERT_EQ(CvlBlockingQueuePush(&q_, &item, 0), CVL_QUEUE_OK);
  auto result = popped.get_future();
  ASSERT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(result.get(), &item);
  popper.join();
}

TEST_F(CvlBlockingQueueTest, StopWakesEveryWaiterAndBothSidesAnswerStopped) {
  // One queue cannot be full and empty at once, so pushers block on the full fixture queue and
  // poppers on this one.
  CvlBlockingQueue empty;
  ASSERT_NE(CvlBlockingQueueConstruct(&empty, 16), nullptr);
  Fill();
  std::vector<std::future<CvlQueueResult>> results;
  for (int i = 0; i < 3; ++i) {
    results.push_back(std::async(std::launch::async, [&] { return CvlBlockingQueuePush(&q_, nullptr, kCvlWaitForever); }));
    results.push_back(std::async(std::launch::async, [&] {
      void* entry = nullptr;
      return CvlBlockingQueuePop(&empty, &entry, kCvlWaitForever);
    }));
  }
  // All six must be blocked before the stop, otherwise a late one would only show how calls after
  // a stop answer.
  ASSERT_TRUE(KitWaitUntil([&] { return CvlBlockingQueueWaiters(&q_) == 3 && CvlBlockingQueueWaiters(&empty) == 3; }));
  CvlBlockingQueueStop(&q_);
  CvlBlockingQueueStop(&empty);
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(testsupport::kHangLimit), std::future_status::ready);
    EXPECT_EQ(r.get(), CVL_QUEUE_STOPPED);
  }
  // Later calls answer at once; what was queued can still be drained.
  void* entry = nullptr;
  // Stopped wins over the 16 entries still queued: a pop no longer hands them out, only the drain
  // below does.
  EXPECT_EQ(CvlBlockingQueuePop(&q_, &entry, kCvlWaitForever), CVL_QUEUE_STOPPED);
  EXPECT_EQ(CvlBlockingQueuePush(&empty, nullptr, kCvlWaitForever), CVL_QUEUE_STOPPED);
  size_t drained = 0;
  while (CvlBlockingQueueDrain(&q_, &entry)) ++drained;
  EXPECT_EQ(drained, 16u);
  CvlBlockingQueueDestruct(&empty);
}

TEST_F(CvlBlockingQueueTest, ProducersAndConsumersPassEveryEntryOnce) {
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    // The producer number is captured by value because the loop goes on changing it. Producer 0
    // sends 1 to 2000 and producer 1 sends 2001 to 4000, so no number occurs twice.
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i)
        ASSERT_EQ(CvlBlockingQueuePush(&q_, reinterpret_cast<void*>(static_cast<uintptr_t>(p * kPerProducer + i)), kHangNs),
                  CVL_QUEUE_OK);
    });
    // Two consumers take 2000 entries each, exactly what the two producers send, so no thread is
    // left waiting for more.
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        void* entry = nullptr;
        ASSERT_EQ(CvlBlockingQueuePop(&q_, &entry, kHangNs), CVL_QUEUE_OK);
        sum += static_cast<long>(reinterpret_cast<uintptr_t>(entry));
      }
    });
  }
  for (auto& t : threads) t.join();
  const long n = 2 * kPerProducer;
  // The numbers 1 to 4000 add up to 4000 * 4001 / 2 = 8002000; one entry lost or delivered in
  // place of another changes the sum.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
