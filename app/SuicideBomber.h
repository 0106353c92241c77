#pragma once
// The watchdog that ends the process when shutdown takes too long. The
// countdown starts when it is first created (normally when the controller
// begins to close); later Arm calls return the same watchdog and leave the
// deadline alone. Any thread may call Instance and Arm; Stop is for the main
// thread at the end of shutdown.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class SuicideBomber {
public:
    // Exit status of a process ended by the watchdog.
    static constexpr int kExitWatchdog = 2;

    using Kill = std::function<void()>;

    // What the process-wide watchdog does at its deadline: ends the process
    // at once with kExitWatchdog, running no destructor that might hang.
    [[noreturn]] static void KillProcess();

    // The process-wide watchdog, created with 30 seconds on first use.
    static SuicideBomber& Instance();
    static SuicideBomber& Arm() { return Instance(); }

    // A watchdog of its own, for tests: kill runs on the watchdog thread at the
    // deadline unless Stop came first.
    SuicideBomber(std::chrono::milliseconds timeout, Kill kill);
    ~SuicideBomber();
    SuicideBomber(const SuicideBomber&) = delete;
    SuicideBomber& operator=(const SuicideBomber&) = delete;

    // Wakes the thread and joins it; the deadline then does nothing.
    void Stop();
    // When the watchdog fires unless stopped.
    std::chrono::steady_clock::time_point Deadline() const { return deadline_; }

private:
    void Watch();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    const std::chrono::steady_clock::time_point deadline_;
    Kill kill_;
    std::thread thread_;
};
