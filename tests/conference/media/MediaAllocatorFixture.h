#pragma once
// The kit's counting, fault-injecting allocator for media-model tests whose
// fixture records stay live while a step runs at every failure point.

#include <functional>

#include "kit/KitAllocatorFixture.h"

class MediaAllocatorTest : public KitAllocatorTest {
 protected:
  // Runs step with the k-th allocation failing, k = 1, 2, ... until a run
  // needs no failure. step answers whether it succeeded and must release
  // what it made either way: the live blocks must come back to where they
  // were.
  void ForEveryFailureWithLive(const char* what, const std::function<bool()>& step) {
    SCOPED_TRACE(what);
    const long live = CvlTestAllocatorLiveBlocks(alloc_);
    for (long k = 1; k < 5000; ++k) {
      CvlTestAllocatorFailAt(alloc_, k);
      const bool ok = step();
      const bool failed = CvlTestAllocatorFailures(alloc_) > 0;
      EXPECT_EQ(ok, !failed) << "allocation " << k;
      EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), live) << "allocation " << k;
      if (!failed) {
        CvlTestAllocatorNoFailure(alloc_);
        return;
      }
    }
    CvlTestAllocatorNoFailure(alloc_);
    ADD_FAILURE() << "the step never succeeded";
  }
};
