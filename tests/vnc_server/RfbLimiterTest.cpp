// The RFB send limiter: its thresholds, the sleep's growth and clearing,
// the audio hooks and the disabled default.

#include "vnc_server/RfbLimiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/RfbLimiterSettings.h"
#include "log/LogLevel.h"
#include "support/LogCapture.h"

namespace {

// Feeds made-up send rates to a limiter and checks the sleep it asks for, the thresholds it holds
// and the text it logs. The fixture supplies an enabled configuration with a step of 5 and a call
// limit of 100 KB/s, which tests adjust before building their own limiter. Audio start and stop
// calls move the thresholds, and later rates are judged against them.
class RfbLimiterTest : public testing::Test {
 protected:
  RfbLimiterTest() {
    settings_.enabled = true;
    settings_.delay = 5;
    settings_.send_limit_kbs = 100;
  }
  // Reports rates in KB/s; returns the sleep after each.
  std::vector<int> Report(RfbLimiter& limiter, const std::vector<int>& kbs) {
    std::vector<int> sleeps;
    for (int k : kbs) {
      // The limiter takes bytes, so whole multiples of 1024 make its division give back exactly k.
      limiter.OnRate(k * 1024);
      sleeps.push_back(limiter.SendSleepTime());
    }
    return sleeps;
  }

  testsupport::LogCapture log_;
  RfbLimiterSettings settings_;
};

TEST_F(RfbLimiterTest, DisabledLogsNothingAndNeverSleeps) {
  settings_.enabled = false;
  RfbLimiter limiter(settings_);
  // Drops anything logged up to this point, so the check below covers only the rate reports and
  // the send.
  log_.Clear();
  EXPECT_EQ(Report(limiter, {5000, 5000, 5000}), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(limiter.SleepBeforeSend(), 0);
  EXPECT_FALSE(log_.Contains("RFB LIMITER"));
}

TEST_F(RfbLimiterTest, BelowOneKilobyteIsIgnoredAndBytesAreDividedBy1024) {
  RfbLimiter limiter(settings_);
  log_.Clear();
  limiter.OnRate(1023);
  EXPECT_FALSE(log_.Contains("RFB LIMITER"));
  limiter.OnRate(2048);
  // 2048 / 1024 gives 2, which is under the starting threshold of 1024, so the sleep stays 0.
  EXPECT_TRUE(log_.Contains(" RFB LIMITER rate is 2 send_sleep_time is 0", norv::log::DEBUG));
}

// Before any call both thresholds are 1024: an enabled limiter clears its
// sleep below 1024 KB/s and grows it above.
TEST_F(RfbLimiterTest, StartsInTheNoCallState) {
  RfbLimiter limiter(settings_);
  EXPECT_EQ(limiter.MaxSendKbs(), 1024);
  EXPECT_EQ(limiter.AcceptableSendKbs(), 1024);
  // Both comparisons are strict: 1025 adds 5 twice, 1024 itself holds the sleep at 10, and 1023
  // clears it in one go.
  EXPECT_EQ(Report(limiter, {1025, 1025, 1024, 1023}), (std::vector<int>{5, 10, 10, 0}));
}

TEST_F(RfbLimiterTest, DuringACallTheLimitGrowsAndThirtyTwoClears) {
  RfbLimiter limiter(settings_);
  limiter.OnAudioStarted();
  EXPECT_TRUE(log_.Contains("audio_started:", norv::log::INFO));
  EXPECT_TRUE(log_.Contains("RFB LIMITER set_limit limit (1) MAX_SEND_KBS (100)  ACCEPTABLE_SEND_KBS (32)"));
  // Between the thresholds the sleep holds: 100 keeps 5 and 32 keeps 10, while 31 drops it to 0.
  EXPECT_EQ(Report(limiter, {101, 100, 101, 32, 31}), (std::vector<int>{5, 5, 10, 10, 0}));
  EXPECT_EQ(limiter.SleepBeforeSend(), 0);
}

TEST_F(RfbLimiterTest, TheSleepNeverExceeds500) {
  settings_.delay = 7;
  RfbLimiter limiter(settings_);
  // Steps of 7 do not land on 500: 71 of them give 497, and the next would give 504, so the cap
  // must cut it.
  for (int i = 0; i < 100; ++i) limiter.OnRate(5000 * 1024);
  EXPECT_EQ(limiter.SendSleepTime(), 500);
  settings_.delay = 100000;
  RfbLimiter big(settings_);
  // The cap also applies to a single step larger than itself.
  EXPECT_EQ(Report(big, {5000}), std::vector<int>{500});
  EXPECT_EQ(big.SleepBeforeSend(), 500);
}

TEST_F(RfbLimiterTest, AStepOfZeroLeavesTheSleep) {
  settings_.delay = 0;
  RfbLimiter limiter(settings_);
  EXPECT_EQ(Report(limiter, {5000, 5000}), (std::vector<int>{0, 0}));
}

TEST_F(RfbLimiterTest, AudioStoppedAloneSetsBothThresholdsTo1024) {
  RfbLimiter limiter(settings_);
  limiter.OnAudioStarted();
  limiter.OnAudioStopped();
  EXPECT_EQ(limiter.MaxSendKbs(), 1024);
  EXPECT_EQ(limiter.AcceptableSendKbs(), 1024);
  EXPECT_TRUE(log_.Contains("audio_stopped", norv::log::INFO));
  EXPECT_TRUE(log_.Contains("RFB LIMITER set_limit limit (0) MAX_SEND_KBS (1024)  ACCEPTABLE_SEND_KBS (1024)"));
  // A stop with no earlier start must give the same thresholds.
  RfbLimiter fresh(settings_);
  fresh.OnAudioStopped();
  EXPECT_EQ(fresh.MaxSendKbs(), 1024);
  EXPECT_EQ(fresh.AcceptableSendKbs(), 1024);
}

TEST_F(RfbLimiterTest, WithoutAConfiguredLimitACallUses256) {
  // Bypasses the fixture's settings, whose limit of 100 would hide the default.
  RfbLimiterSettings defaults;
  RfbLimiter limiter(defaults);
  limiter.OnAudioStarted();
  EXPECT_EQ(limiter.MaxSendKbs(), 256);
}

// A limit of 0 is taken as written: during a call every rate slows.
TEST_F(RfbLimiterTest, AConfiguredLimitOfZeroIsKept) {
  settings_.send_limit_kbs = 0;
  settings_.enabled = true;
  RfbLimiter limiter(settings_);
  limiter.OnAudioStarted();
  EXPECT_EQ(limiter.MaxSendKbs(), 0);
  // This is 1 KB/s, the smallest rate not ignored, and it already exceeds 0, so one step is added.
  limiter.OnRate(1024);
  EXPECT_EQ(limiter.SleepBeforeSend(), settings_.delay.load());
}

}  // namespace
