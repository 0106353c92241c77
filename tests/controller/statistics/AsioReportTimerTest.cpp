/*
 * Runs a real AsioReportTimer on an io_context whose loop has its own thread, and checks the flag
 * a handler gets: false when the wait expires, true when a newer wait replaces it or Cancel ends
 * it. The test posts its timer calls to the loop and blocks on futures that the handlers fulfil,
 * so the test thread never calls Wait or Cancel itself.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "controller/statistics/AsioReportTimer.h"
#include "support/HangLimit.h"

using namespace std::chrono_literals;

namespace {

class AsioReportTimerTest : public ::testing::Test {
 protected:
  AsioReportTimerTest() : work_(boost::asio::make_work_guard(io_)), timer_(io_) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AsioReportTimerTest() override {
    // A wait still pending would keep run() busy, so it is cancelled on the loop first. Dropping
    // the work guard then lets run() return; without that, join would block for good.
    boost::asio::post(io_, [this] { timer_.Cancel(); });
    work_.reset();
    thread_.join();
  }
  // Runs work on the loop's thread, where the timer lives.
  template <class Work>
  void OnLoop(Work work) {
    boost::asio::post(io_, work);
  }
  static statistics::ReportTimer::Handler Into(std::shared_ptr<std::promise<bool>> promise) {
    // A promise can be set only once, so a handler called twice would throw here.
    return [promise](bool aborted) { promise->set_value(aborted); };
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  statistics::AsioReportTimer timer_;
  std::thread thread_;
};

bool Outcome(std::future<bool>& future) {
  EXPECT_EQ(future.wait_for(testsupport::kHangLimit), std::future_status::ready);
  return future.get();
}

TEST_F(AsioReportTimerTest, ExpiresReplacesAndCancels) {
  auto expired = std::make_shared<std::promise<bool>>();
  auto expiredFuture = expired->get_future();
  OnLoop([this, expired] { timer_.Wait(1ms, Into(expired)); });
  EXPECT_FALSE(Outcome(expiredFuture));

  auto replaced = std::make_shared<std::promise<bool>>();
  auto replacement = std::make_shared<std::promise<bool>>();
  auto replacedFuture = replaced->get_future();
  auto replacementFuture = replacement->get_future();
  OnLoop([this, replaced, replacement] {
    timer_.Wait(1h, Into(replaced));
    timer_.Wait(1ms, Into(replacement));
  });
  EXPECT_TRUE(Outcome(replacedFuture));
  EXPECT_FALSE(Outcome(replacementFuture));

  auto cancelled = std::make_shared<std::promise<bool>>();
  auto cancelledFuture = cancelled->get_future();
  OnLoop([this, cancelled] {
    timer_.Wait(1h, Into(cancelled));
    timer_.Cancel();
  });
  EXPECT_TRUE(Outcome(cancelledFuture));
}

}  // namespace
