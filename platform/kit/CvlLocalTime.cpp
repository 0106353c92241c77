/*
 * Turns nanoseconds since 1970 into local date and time text: whole seconds go through
 * localtime_r, the remainder supplies the milliseconds.
 */
#include "platform/kit/CvlLocalTime.h"

#include <time.h>

#include <cstdio>

#include "platform/kit/CvlClock.h"

bool CvlLocalTimeFormat(int64_t wallNs, char* buffer, size_t size) {
  // Floor division: an instant before 1970 still has its milliseconds >= 0.
  int64_t seconds = wallNs / 1000000000;
  int64_t rest = wallNs % 1000000000;
  // Division truncates towards zero: -1 ns gives second 0 and rest -1, corrected here to second -1
  // and rest 999999999, shown as .999.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  // localtime_r alone keeps the zone it saw first.
  tzset();
  if (!localtime_r(&t, &local)) return false;
  const int written = std::snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                    static_cast<int>(rest / 1000000));
  // snprintf returns the length it wanted, so a result equal to size means truncated text.
  return written > 0 && static_cast<size_t>(written) < size;
}

bool CvlLocalTimeNow(char* buffer, size_t size) { return CvlLocalTimeFormat(CvlClockWallNs(), buffer, size); }
