// One viewer's send statistics: the pairing of requests and captures into
// idle times, the Idle messages it sends and the counts it keeps.

#include "vnc_server/PerformanceMeasurer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "log/LogLevel.h"
#include "support/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

class PerformanceMeasurerTest : public testing::Test {
 protected:
  // The callback writes into sent_ through this, so sent_ has to be declared before measurer_:
  // members are built in declaration order and destroyed in reverse, which keeps the vector alive
  // for as long as the measurer can call it.
  PerformanceMeasurerTest()
      : measurer_(7, [this](int client, int idle) { sent_.emplace_back(client, idle); }) {}

  // Event times are offsets from one fixed point, so the expected intervals are exact and no test
  // has to sleep.
  Clock::time_point At(int ms) const { return start_ + std::chrono::milliseconds(ms); }
  void Add(int kind, int ms) { measurer_.add_event({kind, At(ms)}); }

  testsupport::LogCapture log_;
  const Clock::time_point start_ = Clock::time_point(std::chrono::hours(1));
  std::vector<std::pair<int, int>> sent_;
  PerformanceMeasurer measurer_;
};

TEST_F(PerformanceMeasurerTest, ARequestThenACaptureSendsTheIdleTimeAtTheNextDelivery) {
  Add(PerformanceMeasurer::kUpdateRequest, 0);
  Add(PerformanceMeasurer::kDesktopCapture, 120);
  EXPECT_TRUE(sent_.empty());
  // The capture alone sent nothing; this call delivers the pair as capture minus request, 120 - 0
  // = 120.
  EXPECT_TRUE(measurer_.SendIdleTime());
  EXPECT_EQ(sent_, (std::vector<std::pair<int, int>>{{7, 120}}));
  EXPECT_EQ(measurer_.Idle().count, 1);
  EXPECT_EQ(measurer_.Idle().last, 120);
  // The pair is used up.
  EXPECT_FALSE(measurer_.SendIdleTime());
  EXPECT_TRUE(log_.Contains("Won't send statistics has_update_request_ (0), has_capture_ (0)"));
}

TEST_F(PerformanceMeasurerTest, TwoRequestsBeforeACaptureAddTheirIntervalAndSendNothing) {
  Add(PerformanceMeasurer::kUpdateRequest, 0);
  Add(PerformanceMeasurer::kUpdateRequest, 250);
  EXPECT_TRUE(sent_.empty());
  // The interval between the two requests, 250 - 0, enters the idle statistics although no message
  // goes out for it.
  EXPECT_EQ(measurer_.Idle().count, 1);
  EXPECT_EQ(measurer_.Idle().min, 250);
  EXPECT_EQ(measurer_.Count(PerformanceMeasurer::kUpdateRequest), 2);
}

TEST_F(PerformanceMeasurerTest, ACaptureBeforeTheNextRequestSendsANegativeIdleAtOnce) {
  Add(PerformanceMeasurer::kUpdateRequest, 0);
  Add(PerformanceMeasurer::kDesktopCapture, 100);
  // Using up the first pair here leaves the capture at 300 to pair with the request that follows
  // it.
  ASSERT_TRUE(measurer_.SendIdleTime());
  Add(PerformanceMeasurer::kMouseCapture, 300);
  // The capture came first, so the idle time is 300 - 450 = -150. It goes out from within
  // add_event, with no SendIdleTime call.
  Add(PerformanceMeasurer::kUpdateRequest, 450);
  EXPECT_EQ(sent_, (std::vector<std::pair<int, int>>{{7, 100}, {7, -150}}));
  EXPECT_TRUE(log_.Contains("send delay imediatelly client_id_ = 7", norv::log::TRACE1));
  EXPECT_EQ(measurer_.Idle().min, -150);
  EXPECT_EQ(measurer_.Idle().max, 100);
}

TEST_F(PerformanceMeasurerTest, AnEmptyGrabNeverCompletesAPair) {
  Add(PerformanceMeasurer::kUpdateRequest, 0);
  Add(PerformanceMeasurer::kEmptyDesktopCapture, 40);
  // The empty grab is counted under its own kind, but the request stays open and pairs with the
  // real capture at 90.
  EXPECT_FALSE(measurer_.SendIdleTime());
  EXPECT_EQ(measurer_.Count(PerformanceMeasurer::kEmptyDesktopCapture), 1);
  Add(PerformanceMeasurer::kDesktopCapture, 90);
  ASSERT_TRUE(measurer_.SendIdleTime());
  EXPECT_EQ(sent_.back().second, 90);
}

TEST_F(PerformanceMeasurerTest, ALaterCaptureDoesNotMoveTheCaptureTime) {
  Add(PerformanceMeasurer::kUpdateRequest, 0);
  Add(PerformanceMeasurer::kDesktopCapture, 30);
  Add(PerformanceMeasurer::kDesktopCapture, 80);
  ASSERT_TRUE(measurer_.SendIdleTime());
  // The first capture after the request fixes the time, so the result is 30 - 0 and not 80 - 0.
  EXPECT_EQ(sent_.back().second, 30);
}

TEST_F(PerformanceMeasurerTest, WithoutASenderNothingIsSentOrPaired) {
  PerformanceMeasurer lone(3, nullptr);
  lone.add_event({PerformanceMeasurer::kUpdateRequest, At(0)});
  lone.add_event({PerformanceMeasurer::kDesktopCapture, At(10)});
  EXPECT_FALSE(lone.SendIdleTime());
  // With a null callback even a complete request and capture pair leaves the idle statistics
  // untouched.
  EXPECT_EQ(lone.Idle().count, 0);
}

TEST_F(PerformanceMeasurerTest, ResetEmptiesStatisticsAndCounts) {
  Add(PerformanceMeasurer::kUpdateRequest, 0);
  // The second request gives Reset something to clear: one interval of 10 and a request count of
  // 2.
  Add(PerformanceMeasurer::kUpdateRequest, 10);
  measurer_.Reset();
  EXPECT_EQ(measurer_.Idle().count, 0);
  EXPECT_EQ(measurer_.Idle().total, 0);
  EXPECT_EQ(measurer_.Count(PerformanceMeasurer::kUpdateRequest), 0);
}

TEST_F(PerformanceMeasurerTest, EventNames) {
  EXPECT_EQ(PerformanceMeasurer::get_event_name(0), "update_request");
  EXPECT_EQ(PerformanceMeasurer::get_event_name(3), "empty_desktop_capture");
  EXPECT_EQ(PerformanceMeasurer::get_event_name(4), "send_finished");
  // A number without a name yields a fallback string and an error in the log instead of a failure.
  EXPECT_EQ(PerformanceMeasurer::get_event_name(9), "not defined");
  EXPECT_TRUE(log_.Contains("PerformanceMeasurer::get_event_name not defined name", norv::log::ERROR));
}

}  // namespace
