#pragma once
// ScreenSharingStats: the process-wide screen-sharing counters, added to by
// every reflector part on any thread and printed by the session at its end.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "utilities/NamedCounter.h"

class ScreenSharingStats {
 public:
  enum Counter {
    CachedPixelsSentTotal,
    PixelsSentTotal,
    EncodeTime,
    DecodeTime,
    EncodedPixels,
    DecodedPixels,
    EncodedRectangles,
    DecodedRectangles,
    IncommingUpdateRequests,
    SOutgoingUpdateRequests,
    IncommingUpdates,
    OutgoingUpdates,
    PendingUpdateRequests,
    kCount
  };

  // Created on first use; lives until the process ends.
  static ScreenSharingStats& Instance();

  bool Enabled() const { return true; }
  NamedCounter& Get(Counter counter) { return *counters_[counter]; }
  // Returns the new value.
  std::uint64_t Add(Counter counter, std::uint64_t amount) { return counters_[counter]->Add(amount); }
  // Returns the value before the increment.
  std::uint64_t Increment(Counter counter) { return counters_[counter]->Add(1) - 1; }

  // Appends every counter but "ScreenSharingPendingUpdateRequests", in
  // table order.
  void AppendCounters(std::vector<std::shared_ptr<NamedCounter>>& list) const;

 private:
  ScreenSharingStats();

  std::array<std::shared_ptr<NamedCounter>, kCount> counters_;
};
