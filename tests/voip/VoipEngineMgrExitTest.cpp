#include <gtest/gtest.h>

#include "support/RunProgram.h"

namespace {

TEST(VoipEngineMgrExitTest, AProcessEndsCleanlyWithALiveManagerAndQueuedTasks) {
  // The probe exits 0 only when its exit neither hangs nor trips a sanitizer.
  EXPECT_EQ(0, testsupport::RunProgram({NORV_VOIP_EXIT_PROBE}));
}

}  // namespace
