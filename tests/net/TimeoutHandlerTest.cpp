// A TimeoutHandler scheduled on the real I/O thread, on both strategies: its
// function runs once there, and dropping the timer first means it never runs.

#include "net/TimeoutHandler.h"

#include <ace/Time_Value.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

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

// Holds the I/O thread in a timer of its own until released, so that
// nothing armed meanwhile can expire before the test has finished arming.
class LoopHold {
public:
    explicit LoopHold(TimerFactory& timers) {
        std::shared_future<void> released = release_.get_future().share();
        auto started = std::make_shared<std::promise<void>>();
        handler_ = std::make_shared<TimeoutHandler>([released, started] {
            started->set_value();
            released.wait();
        });
        timer_ = timers.Schedule(ACE_Time_Value::zero, handler_);
        held_ = timer_ && started->get_future().wait_for(testsupport::kHangLimit) == std::future_status::ready;
    }
    ~LoopHold() { release_.set_value(); }
    bool held() const { return held_; }

private:
    std::promise<void> release_;
    std::shared_ptr<TimeoutHandler> handler_;
    std::shared_ptr<Timer> timer_;
    bool held_ = false;
};

struct Counted {
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::promise<void>> first = std::make_shared<std::promise<void>>();
    std::shared_ptr<TimeoutHandler> handler = std::make_shared<TimeoutHandler>([r = runs, f = first] {
        if (++*r == 1) f->set_value();
    });
    bool Ran() const { return first->get_future().wait_for(testsupport::kHangLimit) == std::future_status::ready; }
};

ACE_Time_Value Ms(long ms) {
    ACE_Time_Value delay;
    delay.msec(ms);
    return delay;
}

TEST_P(TimeoutHandlerTest, ARearmedTimerMovesInPlaceAndFiresAtItsNewDeadlineForItsNewHandlerOnly) {
    Counted old, fresh, sentinel;
    std::shared_ptr<Timer> timer;
    std::shared_ptr<Timer> sentinelTimer;
    {
        LoopHold hold(*timers_);
        ASSERT_TRUE(hold.held());
        timer = timers_->Schedule(Ms(20), old.handler);
        ASSERT_NE(timer, nullptr);
        Timer* const armed = timer.get();
        timers_->Rearm(timer, ACE_Time_Value(3600), fresh.handler);
        EXPECT_EQ(timer.get(), armed);
        // Due after the old deadline: once it has run, the old entry has woken.
        sentinelTimer = timers_->Schedule(Ms(60), sentinel.handler);
        ASSERT_NE(sentinelTimer, nullptr);
    }
    ASSERT_TRUE(sentinel.Ran());
    ASSERT_TRUE(Barrier(ACE_Time_Value::zero));
    EXPECT_EQ(*old.runs, 0);
    EXPECT_EQ(*fresh.runs, 0);
    // Earlier than where its entry waits, and again once it has fired.
    timers_->Rearm(timer, ACE_Time_Value::zero, fresh.handler);
    ASSERT_TRUE(fresh.Ran());
    Counted again;
    timers_->Rearm(timer, Ms(1), again.handler);
    ASSERT_TRUE(again.Ran());
    ASSERT_TRUE(Barrier(Ms(20)));
    EXPECT_EQ(*old.runs, 0);
    EXPECT_EQ(*fresh.runs, 1);
    EXPECT_EQ(*again.runs, 1);
}

TEST_P(TimeoutHandlerTest, ARearmedTimerThatIsCancelledOrDroppedNeverFires) {
    struct Case {
        const char* name;
        std::vector<long> moves;  // ms, after a first arming at 20 ms
        bool drop;                // else Cancel
    };
    const Case cases[] = {{"moved later, cancelled", {30, 50}, false},
                          {"moved earlier, dropped", {5}, true},
                          {"moved later then earlier, cancelled", {40, 10}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counted handler, sentinel;
        std::shared_ptr<Timer> sentinelTimer;
        {
            LoopHold hold(*timers_);
            ASSERT_TRUE(hold.held());
            std::shared_ptr<Timer> timer = timers_->Schedule(Ms(20), handler.handler);
            for (long ms : c.moves) timers_->Rearm(timer, Ms(ms), handler.handler);
            ASSERT_NE(timer, nullptr);
            if (c.drop) {
                timer.reset();
            } else {
                timer->Cancel();
            }
            sentinelTimer = timers_->Schedule(Ms(80), sentinel.handler);
            ASSERT_NE(sentinelTimer, nullptr);
        }
        ASSERT_TRUE(sentinel.Ran());
        ASSERT_TRUE(Barrier(ACE_Time_Value::zero));
        EXPECT_EQ(*handler.runs, 0);
    }
}

// As the cursor poll does: each expiry arms the same timer again from the
// I/O thread, where the wait is moved at once; one expiry arms it and takes
// it back before returning, and that arming never fires.
TEST_P(TimeoutHandlerTest, ATimerArmedAgainFromItsOwnExpiryFiresOncePerArming) {
    struct Case {
        const char* name;
        int armings;             // from the expiries, after the first from here
        bool cancelLastArming;   // taken back in the expiry that made it
    };
    const Case cases[] = {{"armed again three times", 3, false}, {"the last arming taken back", 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Timer> timer;
        std::atomic<int> runs{0};
        std::promise<void> last;
        std::shared_ptr<TimeoutHandler> handler;
        handler = std::make_shared<TimeoutHandler>([&] {
            const int run = ++runs;
            if (run > c.armings) {
                last.set_value();
                return;
            }
            timers_->Rearm(timer, Ms(1), handler);
            if (c.cancelLastArming && run == c.armings) {
                timer->Cancel();
                last.set_value();
            }
        });
        {
            // The first expiry must find the timer in place.
            LoopHold hold(*timers_);
            ASSERT_TRUE(hold.held());
            timer = timers_->Schedule(Ms(1), handler);
            ASSERT_NE(timer, nullptr);
        }
        ASSERT_EQ(last.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
        ASSERT_TRUE(Barrier(Ms(30)));
        EXPECT_EQ(runs, c.cancelLastArming ? c.armings : c.armings + 1);
        timer.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, TimeoutHandlerTest, ::testing::Values(IOThread::PROACTOR, IOThread::REACTOR),
                         [](const auto& info) { return info.param == IOThread::PROACTOR ? "Proactor" : "Reactor"; });

}  // namespace
