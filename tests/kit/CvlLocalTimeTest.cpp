/*
 * Checks the local time text against fixed strings and against GNU date. The zone comes from the
 * TZ variable, which each case sets for its own scope, and the current time comes from the kit
 * clock, which one test replaces with a manual one.
 */
#include "platform/kit/CvlLocalTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The value is copied because the setenv below may invalidate the pointer from getenv.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
  }
  ~ScopedTz() {
    // An unset variable is not the same as an empty one, so it is removed again and not set to "".
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::string Format(int64_t wallNs) {
  char text[kCvlLocalTimeSize];
  EXPECT_TRUE(CvlLocalTimeFormat(wallNs, text, sizeof text));
  return text;
}

// 2023-11-14 22:13:20.123456789 UTC
constexpr int64_t kInstant = 1700000000123456789;

TEST(CvlLocalTimeTest, FormatsTheInstantInTheZoneOfTz) {
  struct Row {
    const char* zone;
    const char* text;
  };
  const Row rows[] = {
      {"UTC", "2023-11-14 22:13:20.123"},
      {"Asia/Kolkata", "2023-11-15 03:43:20.123"},
      {"America/St_Johns", "2023-11-14 18:43:20.123"},
  };
  for (const Row& row : rows) {
    ScopedTz tz(row.zone);
    EXPECT_EQ(Format(kInstant), row.text) << row.zone;
  }
  ScopedTz tz("UTC");
  // One nanosecond before the epoch must round down to second -1 with 999 ms, not toward zero.
  EXPECT_EQ(Format(-1), "1969-12-31 23:59:59.999");
  char small[20];
  // The text has 23 characters and a NUL, so 20 bytes are refused and not filled with a shortened
  // time.
  EXPECT_FALSE(CvlLocalTimeFormat(kInstant, small, sizeof small));
}

TEST(CvlLocalTimeTest, NowReadsTheKitWallClockAndMatchesDate) {
  CvlManualClock manual;
  CvlClockSetSource(CvlManualClockInit(&manual, 0, kInstant));
  for (const char* zone : {"UTC", "Asia/Kolkata"}) {
    ScopedTz tz(zone);
    char text[kCvlLocalTimeSize];
    ASSERT_TRUE(CvlLocalTimeNow(text, sizeof text));
    // GNU date under the same zone, for the same instant.
    testsupport::ChildProcess date({"date", "-d", "@1700000000.123456789", "+%Y-%m-%d %H:%M:%S.%3N"});
    ASSERT_TRUE(date.ReadUntil("\n", testsupport::kHangLimit));
    EXPECT_EQ(std::string(text) + "\n", date.output()) << zone;
  }
  // The clock must let go of the manual source before that local object ends.
  CvlClockSetSource(nullptr);
}

}  // namespace
