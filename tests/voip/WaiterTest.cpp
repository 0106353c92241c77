/*
 * Checks a gate on which threads wait until it is released, and which starts open or engaged as
 * its constructor argument says. Waits run on std::async threads, and the log tells when a thread
 * has gone to sleep or been woken. The blocking tests wait for that sleep entry before they act,
 * since a thread that has not started looks the same as one that is blocked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "voip/Waiter.h"

namespace {

using norv::impl::Waiter;
using testsupport::kHangLimit;
using testsupport::LogCapture;

constexpr char kSleeping[] = "norv::impl::Waiter::Wait: Going to sleep, waiting for someone to Release()";
constexpr char kWoken[] = "norv::impl::Waiter::Wait: Someone released us!";

// Only polls: a zero wait reports the present state and does not block.
bool Done(std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
bool Finishes(std::future<void>& f) { return f.wait_for(kHangLimit) == std::future_status::ready; }

TEST(WaiterTest, AReleasedGateLetsWaitReturnAtOnce) {
  // Open from the start, and engaged but released before Wait: both must pass without going to
  // sleep.
  for (const bool engagedFirst : {false, true}) {
    LogCapture log;
    Waiter waiter(engagedFirst);
    if (engagedFirst) waiter.Release();
    auto waited = std::async(std::launch::async, [&] { waiter.Wait(); });
    ASSERT_TRUE(Finishes(waited));
    EXPECT_FALSE(log.Contains(kSleeping));
  }
}

TEST(WaiterTest, EnableThenWaitBlocksUntilTheNextRelease) {
  LogCapture log;
  Waiter waiter(false);
  waiter.Enable();
  auto waited = std::async(std::launch::async, [&] { waiter.Wait(); });
  ASSERT_TRUE(log.WaitFor(kSleeping));
  EXPECT_FALSE(Done(waited));
  waiter.Release();
  ASSERT_TRUE(Finishes(waited));
  EXPECT_TRUE(log.Contains(kWoken, norv::log::DEBUG));
  EXPECT_EQ(norv::log::DEBUG, log.LevelOf(kSleeping));
}

TEST(WaiterTest, OneReleaseWakesEveryWaiter) {
  LogCapture log;
  Waiter waiter(true);
  std::vector<std::future<void>> waits;
  for (int i = 0; i < 3; ++i) waits.push_back(std::async(std::launch::async, [&] { waiter.Wait(); }));
  // All three must be asleep first; a thread arriving after Release would find the gate open and
  // pass without being woken.
  ASSERT_TRUE(log.WaitFor(kSleeping, 3));
  waiter.Release();
  for (auto& waited : waits) EXPECT_TRUE(Finishes(waited));
  EXPECT_EQ(3, log.Count(kWoken));
}

TEST(WaiterTest, DestructionReleasesTheWaitersAndWaitsForThemToLeave) {
  LogCapture log;
  auto waiter = std::make_unique<Waiter>(true);
  Waiter* raw = waiter.get();
  std::vector<std::future<void>> waits;
  // Uses the raw pointer because reset, on another thread, changes the unique_ptr itself.
  for (int i = 0; i < 2; ++i) waits.push_back(std::async(std::launch::async, [raw] { raw->Wait(); }));
  ASSERT_TRUE(log.WaitFor(kSleeping, 2));
  // The waiters still touch the gate while they leave Wait; the destructor
  // must not free it under them (ASan and TSan watch this).
  auto destroyed = std::async(std::launch::async, [&] { waiter.reset(); });
  ASSERT_TRUE(Finishes(destroyed));
  for (auto& waited : waits) EXPECT_TRUE(Finishes(waited));
  EXPECT_EQ(2, log.Count(kWoken));
  std::ostringstream address;
  address << static_cast<const void*>(raw);
  // The test never calls Release itself, so these entries show that the destructor does. The
  // address is only printed; the gate behind it is gone.
  EXPECT_TRUE(log.Contains("norv::impl::Waiter::Release: Releasing " + address.str(), norv::log::TRACE3));
  EXPECT_TRUE(log.Contains("norv::impl::Waiter::Release: Released " + address.str(), norv::log::TRACE3));
}

TEST(WaiterTest, EnableWakesNobody) {
  LogCapture log;
  Waiter waiter(true);
  auto waited = std::async(std::launch::async, [&] { waiter.Wait(); });
  ASSERT_TRUE(log.WaitFor(kSleeping));
  waiter.Enable();
  std::ostringstream address;
  address << static_cast<const void*>(&waiter);
  // The exact list shows that Enable did not go through Release, which logs at the same level.
  EXPECT_EQ((std::vector<std::string>{"norv::impl::Waiter::Enable: Enabling " + address.str(),
                                      "norv::impl::Waiter::Enable: Enabled " + address.str()}),
            log.Texts(norv::log::TRACE3));
  EXPECT_FALSE(Done(waited));
  waiter.Release();
  EXPECT_TRUE(Finishes(waited));
}

}  // namespace
