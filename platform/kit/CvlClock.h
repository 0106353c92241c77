#pragma once
// The kit's clocks in signed 64-bit nanoseconds: the monotonic clock (all
// conference times and timers) and the wall clock (since 1970, UTC). Tests
// install a source of their own process-wide; NULL restores the system's.

#include <cstdint>

struct CvlClockSource {
  int64_t (*monotonicNs)(void* context);
  int64_t (*wallNs)(void* context);
  void* context;
};

int64_t CvlClockMonotonicNs();
int64_t CvlClockWallNs();
// The source must outlive its installation. Any thread.
void CvlClockSetSource(const CvlClockSource* source);
