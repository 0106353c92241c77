/*
 * Provides a clock source whose two callbacks read atomics that CvlManualClockInit sets and
 * CvlManualClockAdvance moves.
 */
#include "platform/kit/CvlManualClock.h"

namespace {
int64_t Monotonic(void* context) { return static_cast<CvlManualClock*>(context)->monotonicNs.load(); }
int64_t Wall(void* context) { return static_cast<CvlManualClock*>(context)->wallNs.load(); }
}  // namespace

const CvlClockSource* CvlManualClockInit(CvlManualClock* clock, int64_t monotonicNs, int64_t wallNs) {
  clock->monotonicNs.store(monotonicNs);
  clock->wallNs.store(wallNs);
  // The clock's own address is the callbacks' context, so it must outlive the source's use.
  clock->source = {Monotonic, Wall, clock};
  return &clock->source;
}

void CvlManualClockAdvance(CvlManualClock* clock, int64_t ns) {
  clock->monotonicNs.fetch_add(ns);
  clock->wallNs.fetch_add(ns);
}
