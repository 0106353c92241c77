/*
 * Drives a RateMeasurer through a fake clock and checks its results by return value, callback,
 * GetRate and log line. Each test adds amounts, moves the clock by hand, then makes one more
 * addition, because in these tests a window closes inside Add and not when time passes. The
 * parameterized suite covers the rounding, and the plain tests cover window boundaries and a
 * missing callback.
 */
#include "vnc_server/RateMeasurer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "log/Log.h"
#include "support/LogCapture.h"
#include "vnc_server/IRateMeasureCallback.h"

namespace {

using std::chrono::milliseconds;

struct RecordingRate : IRateMeasureCallback {
  void OnRate(int rate) override { rates.push_back(rate); }
  std::vector<int> rates;
};

class RateMeasurerTest : public testing::Test {
 protected:
  RateMeasurer Make(const std::string& name, int period) {
    // The clock lambda reads the fixture's now_ through this, so it stays valid when the measurer
    // is returned, and later Advance calls reach it.
    RateMeasurer measurer(name, period, [this] { return now_; });
    measurer.SetCallback(callback_);
    return measurer;
  }
  void Advance(milliseconds step) { now_ += step; }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::shared_ptr<RecordingRate> callback_ = std::make_shared<RecordingRate>();
  testsupport::LogCapture log_;
};

struct WindowCase {
  const char* name;
  int period;
  int amount;     // added once at the start of the window
  milliseconds closeAfter;
  int expected;
};
void PrintTo(const WindowCase& row, std::ostream* os) { *os << row.name; }

class RateMeasurerWindowTest : public RateMeasurerTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(RateMeasurerWindowTest, RateDividesByWholeSeconds) {
  const WindowCase& row = GetParam();
  RateMeasurer measurer = Make("Sent bytes per seccond:", row.period);
  measurer.Add(row.amount);
  Advance(row.closeAfter);
  // The closing addition of 0 still reports what came before it.
  EXPECT_EQ(measurer.Add(0), static_cast<int>(row.closeAfter.count()));
  EXPECT_EQ(callback_->rates, std::vector<int>{row.expected});
  EXPECT_EQ(measurer.GetRate(), row.expected);
  EXPECT_TRUE(log_.Contains("Sent bytes per seccond: " + std::to_string(row.expected), norv::log::INFO));
}

// Elapsed time is cut to whole seconds before dividing: 31900 ms counts as 31, so 210 / 31 gives
// 6, and 2500 ms counts as 2, so 5000 / 2 gives 2500, not 2000.
INSTANTIATE_TEST_SUITE_P(Rows, RateMeasurerWindowTest,
                         testing::Values(WindowCase{"ThirtySeconds", 30, 210, milliseconds(30000), 7},
                                         WindowCase{"LateCloseTruncates", 30, 210, milliseconds(31900), 6},
                                         WindowCase{"BytesOverTwoAndAHalf", 2, 5000, milliseconds(2500), 2500}),
                         [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST_F(RateMeasurerTest, AdditionsInsideThePeriodReportNothing) {
  RateMeasurer measurer = Make("Sent updates per second:", 30);
  for (int i = 0; i < 29; ++i) {
    EXPECT_EQ(measurer.Add(1), i * 1000);
    Advance(milliseconds(1000));
  }
  EXPECT_TRUE(callback_->rates.empty());
  EXPECT_EQ(measurer.GetRate(), 0);
  Advance(milliseconds(1000));
  // The closing addition belongs to the window it closes: without it, 29 / 30 would truncate to 0.
  measurer.Add(1);
  EXPECT_EQ(callback_->rates, std::vector<int>{1});  // 30 over 30 s
}

TEST_F(RateMeasurerTest, ClosedWindowStartsAfresh) {
  RateMeasurer measurer = Make("Sent updates per second:", 2);
  measurer.Add(100);
  Advance(milliseconds(2000));
  measurer.Add(0);
  EXPECT_EQ(measurer.Add(4), 0);  // a new window, started at the close
  // The 50 just reported is no longer readable once the new window has taken an addition.
  EXPECT_EQ(measurer.GetRate(), 0);
  Advance(milliseconds(2000));
  measurer.Add(0);
  EXPECT_EQ(callback_->rates, (std::vector<int>{50, 2}));
}

TEST_F(RateMeasurerTest, WithoutCallbackTheRateIsOnlyLogged) {
  // Built directly because Make would attach the callback.
  RateMeasurer measurer("Sent updates per second:", 30, [this] { return now_; });
  measurer.Add(60);
  Advance(milliseconds(30000));
  measurer.Add(0);
  EXPECT_EQ(measurer.GetRate(), 2);
  EXPECT_TRUE(log_.Contains("Sent updates per second: 2"));
}

}  // namespace
