// A TimeoutHandler scheduled on the real I/O thread, on both strategies: its
// function runs once there, and dropping the timer first means it never runs.

#include "net/TimeoutHandler.h"

#include <ace/Time_Value.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "log/LogEngine.h"
#include "net/IOThread.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"
#include "net/ProactorStrategy.h"
#include "net/ReactorStrategy.h"
#include "support/HangLimit.h"

namespace {

class TimeoutHandlerTest : public ::testing::TestWithParam<int> {
protected:
    // The timers of this case's strategy, not the process-wide framework's:
    // that one keeps the strategy of whichever test made it first.
    void SetUp() override {
        io_ = StartIOThread(GetParam());
        if (GetParam() == IOThread::PROACTOR) {
            strategy_ = std::make_unique<transport::ProactorStrategy>();
        } else {
            strategy_ = std::make_unique<transport::ReactorStrategy>();
        }
        transport::IoStrategy* strategy = strategy_.get();
        factory_ = std::make_unique<TimerFactory>([strategy] { return strategy->MakeTimerImplementation(); });
        timers_ = factory_.get();
    }
    void TearDown() override {
        if (io_) io_->Stop();
    }

    // Waits until a timer scheduled now with that delay has fired: whatever
    // was due before has been dispatched by then.
    bool Barrier(const ACE_Time_Value& delay) {
        std::promise<void> fired;
        auto handler = std::make_shared<TimeoutHandler>([&fired] { fired.set_value(); });
        auto timer = timers_->Schedule(delay, handler);
        return timer && fired.get_future().wait_for(testsupport::kHangLimit) == std::future_status::ready;
    }

    norv::log::LogEngine engine_;
    std::shared_ptr<IOThread> io_;
    std::unique_ptr<transport::IoStrategy> strategy_;
    std::unique_ptr<TimerFactory> factory_;
    TimerFactory* timers_ = nullptr;
};

TEST_P(TimeoutHandlerTest, RunsItsFunctionOnceOnTheIoThread) {
    std::atomic<int> runs{0};
    std::promise<std::thread::id> ranOn;
    auto handler = std::make_shared<TimeoutHandler>([&] {
        if (runs++ == 0) ranOn.set_value(std::this_thread::get_id());
    });
    auto timer = timers_->Schedule(ACE_Time_Value(0, 1000), handler);
    ASSERT_NE(timer, nullptr);
    auto future = ranOn.get_future();
    ASSERT_EQ(future.wait_for(testsupport::kHangLimit), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    ASSERT_TRUE(Barrier(ACE_Time_Value(0, 50000)));
    EXPECT_EQ(runs, 1);
}

TEST_P(TimeoutHandlerTest, DroppingTheTimerBeforeItsExpiryCancelsIt) {
    std::atomic<int> runs{0};
    auto handler = std::make_shared<TimeoutHandler>([&runs] { ++runs; });
    std::shared_ptr<Timer> timer = timers_->Schedule(ACE_Time_Value(0, 500000), handler);
    ASSERT_NE(timer, nullptr);
    // Dropped on the I/O thread by a timer due earlier, so the drop can't
    // race with the expiry however slow the machine is.
    auto dropper = std::make_shared<TimeoutHandler>([&timer] { timer.reset(); });
    auto dropTimer = timers_->Schedule(ACE_Time_Value::zero, dropper);
    ASSERT_NE(dropTimer, nullptr);
    ASSERT_TRUE(Barrier(ACE_Time_Value(1)));
    EXPECT_EQ(timer, nullptr);
    EXPECT_EQ(runs, 0);
}

INSTANTIATE_TEST_SUITE_P(Strategies, TimeoutHandlerTest, ::testing::Values(IOThread::PROACTOR, IOThread::REACTOR),
                         [](const auto& info) { return info.param == IOThread::PROACTOR ? "Proactor" : "Reactor"; });

}  // namespace
