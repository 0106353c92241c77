#include "app/SuicideBomber.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "support/HangLimit.h"

namespace {

using namespace std::chrono_literals;

TEST(SuicideBomberTest, HangingShutdownIsEndedAtTheDeadline) {
    std::promise<void> killed;
    SuicideBomber bomber(20ms, [&] { killed.set_value(); });
    EXPECT_EQ(killed.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
}

TEST(SuicideBomberTest, StopBeforeTheDeadlineJoinsWithoutKilling) {
    std::atomic<bool> killed{false};
    {
        SuicideBomber bomber(1h, [&] { killed = true; });
        bomber.Stop();
        bomber.Stop();  // a second stop is harmless
    }
    EXPECT_FALSE(killed);
}

TEST(SuicideBomberTest, ArmReturnsTheOneWatchdog) {
    EXPECT_EQ(&SuicideBomber::Arm(), &SuicideBomber::Instance());
    EXPECT_EQ(&SuicideBomber::Arm(), &SuicideBomber::Arm());
    SuicideBomber::Instance().Stop();
}

TEST(SuicideBomberTest, TheProcessWatchdogEndsWithANonZeroStatus) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A shutdown that hangs past the deadline.
        SuicideBomber bomber(10ms, &SuicideBomber::KillProcess);
        for (;;) pause();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), SuicideBomber::kExitWatchdog);
    EXPECT_NE(WEXITSTATUS(status), 0);
}

}  // namespace
