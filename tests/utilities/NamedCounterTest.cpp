/*
 * Checks a named 64-bit counter: its start value, the totals Add returns, its decimal text, and
 * that no addition is lost between threads.
 */
#include "utilities/NamedCounter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(NamedCounter, StartsAtZeroAndKeepsItsName) {
  NamedCounter counter("ScreenSharingPixelsSentTotal");
  EXPECT_EQ("ScreenSharingPixelsSentTotal", counter.GetName());
  EXPECT_EQ(0u, counter.Get());
  EXPECT_STREQ("0", counter.ValueAsText());
  // Add returns the new total, so 5 is followed by 5 + 7 = 12.
  EXPECT_EQ(5u, counter.Add(5));
  EXPECT_EQ(12u, counter.Add(7));
}

TEST(NamedCounter, AddIsExactUnderConcurrentThreads) {
  constexpr int kThreads = 8;
  constexpr int kAddsPerThread = 20000;
  NamedCounter counter("ScreenSharingEncodeTime");

  // All threads start together so that their additions overlap.
  std::mutex mutex;
  std::condition_variable start;
  bool go = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a thread that gets here after notify_all: it sees go set and
        // does not wait.
        start.wait(lock, [&] { return go; });
      }
      for (int i = 0; i < kAddsPerThread; ++i) counter.Add(static_cast<std::uint64_t>(t) + 1);
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  start.notify_all();
  for (auto& thread : threads) thread.join();

  // Sum over t of (t + 1) * kAddsPerThread.
  const std::uint64_t expected = std::uint64_t{kAddsPerThread} * kThreads * (kThreads + 1) / 2;
  // With 8 threads this is 20000 * (1 + 2 + ... + 8) = 20000 * 36 = 720000. The different step for
  // each thread and the joins above make the total exact.
  EXPECT_EQ(expected, counter.Get());
}

TEST(NamedCounter, RendersEveryDigitPast32Bits) {
  NamedCounter counter("ScreenSharingCachedPixelsSentTotal");
  // This is 4294967295, the largest 32-bit value; adding 6 gives 4294967301, which a 32-bit
  // counter would show as 5.
  counter.Set(0xFFFFFFFFull);
  counter.Add(6);
  EXPECT_STREQ("4294967301", counter.ValueAsText());
  // The largest 64-bit value has 20 digits, the longest text the counter can need.
  counter.Set(UINT64_MAX);
  EXPECT_STREQ("18446744073709551615", counter.ValueAsText());
}

}  // namespace
