#pragma once
// The arithmetic of the capture and update cycle, apart from the session so
// that each rule can be checked on its own: the adaptive poll interval, the
// capture's wait, the block size, the update-request time-out and the
// update ids. Pure functions; any thread.

#include <cstdint>

namespace update_cycle {

constexpr int kPollFloor = 40000;           // microseconds
constexpr int kPollCeilingOnPower = 400000;
constexpr int kBatteryMaximum = 1200000;    // also the ceiling while paused
constexpr int kPollStep = 15000;
constexpr int kMinBlockSize = 1;
constexpr int kMaxBlockSize = 512;
constexpr int kKeepAliveSeconds = 10;
constexpr int kPendingUpdateCheckMs = 100;
constexpr int kMaxUpdateTimeoutSeconds = 35;

// The value SetPollInterval stores.
int ClampPollInterval(int microseconds, bool onPower);

// How long a grab posted with this delay waits after it has finished.
int CaptureWait(int delayMicroseconds);

struct PollStep {
  int remaining;     // the delay of the next grab
  int nextInterval;  // before the clamp
};
// pollInterval in microseconds, elapsed in milliseconds since the sent-
// updates window began: the two are subtracted as plain numbers, which keeps
// the wait near the poll interval while the window is young.
PollStep NextPollInterval(int pollInterval, int elapsedMs, bool emptyOrFewChanges);

int ClampBlockSize(int size);
// From the sent-updates rate: more updates per second, coarser blocks.
int BlockSizeForRate(int rate);

// Seconds the hub may take to ask again after an update of that many bytes.
int UpdateRequestTimeoutSeconds(std::uint32_t bytes, std::uint32_t sendBufferSize);

// Whether an area's edges stay within RFB's 16-bit coordinates (sums in
// 32 bits; nothing wraps).
bool FitsRfb(int x, int width, int y, int height);

// The id of the next update request; never -1.
int NextUpdateId(int id);

}  // namespace update_cycle
