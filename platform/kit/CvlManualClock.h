#pragma once
// A clock source for tests that moves only when told to. Install it with
// CvlClockSetSource(CvlManualClockSource(clock)). Any thread.

#include <atomic>
#include <cstdint>

#include "platform/kit/CvlClock.h"

struct CvlManualClock {
  std::atomic<int64_t> monotonicNs{0};
  std::atomic<int64_t> wallNs{0};
  CvlClockSource source;
};

// Starts both clocks at the given instants; returns the source to install.
const CvlClockSource* CvlManualClockInit(CvlManualClock* clock, int64_t monotonicNs, int64_t wallNs);
// Moves both clocks forward by ns.
void CvlManualClockAdvance(CvlManualClock* clock, int64_t ns);
