/*
 * Builds one set of named counters for the process and hands out shared pointers to them, so a
 * caller's list shows later additions too.
 */
#include "reflector/ScreenSharingStats.h"

namespace {
// Indexed by Counter, so the order must match the enum; a missing name would leave a null pointer
// at the end.
const char* const kNames[ScreenSharingStats::kCount] = {
    "ScreenSharingCachedPixelsSentTotal",   "ScreenSharingPixelsSentTotal",
    "ScreenSharingEncodeTime",              "ScreenSharingDecodeTime",
    "ScreenSharingEncodedPixels",           "ScreenSharingDecodedPixels",
    "ScreenSharingEncodedRectangles",       "ScreenSharingDecodedRectangles",
    "ScreenSharingIncommingUpdateRequests", "ScreenSharingSOutgoingUpdateRequests",
    "ScreenSharingIncommingUpdates",        "ScreenSharingOutgoingUpdates",
    "ScreenSharingPendingUpdateRequests",
};
}  // namespace

ScreenSharingStats& ScreenSharingStats::Instance() {
  // Initialised once, even when several threads make the first call together.
  static ScreenSharingStats instance;
  return instance;
}

ScreenSharingStats::ScreenSharingStats() {
  for (int i = 0; i < kCount; ++i) counters_[i] = std::make_shared<NamedCounter>(kNames[i]);
}

void ScreenSharingStats::AppendCounters(std::vector<std::shared_ptr<NamedCounter>>& list) const {
  // Stops at index 12, so a counter added to the enum after PendingUpdateRequests would be left
  // out as well.
  for (int i = 0; i < PendingUpdateRequests; ++i) list.push_back(counters_[i]);
}
