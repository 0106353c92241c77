#pragma once
// A counting, fault-injecting allocator for one test; at the end no block may
// be live and no free may have been wrong.
#include <gtest/gtest.h>

#include "platform/kit/CvlTestAllocator.h"

class KitAllocatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0) << "blocks leaked";
    EXPECT_EQ(CvlTestAllocatorBadFrees(alloc_), 0) << "block freed twice, unknown or with a wrong size";
    CvlTestAllocatorDestroy(alloc_);
  }

  // Runs step with the k-th allocation failing, for k = 1, 2, ... until a run
  // needs no failure; step returns whether it succeeded and must leave no
  // block live either way (it cleans up after itself). Returns how many
  // allocations the successful run made.
  template <typename Step>
  long ForEveryFailure(Step step) {
    for (long k = 1; k < 1000; ++k) {
      CvlTestAllocatorFailAt(alloc_, k);
      const bool ok = step();
      const bool failed = CvlTestAllocatorFailures(alloc_) > 0;
      EXPECT_EQ(ok, !failed) << "allocation " << k << " failed but the step said "
                             << (ok ? "success" : "failure");
      EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0) << "after failing allocation " << k;
      if (!failed) {
        CvlTestAllocatorNoFailure(alloc_);
        return k - 1;
      }
    }
    ADD_FAILURE() << "the step never succeeded";
    return -1;
  }

  CvlAllocator* alloc_ = CvlTestAllocatorCreate();
};
