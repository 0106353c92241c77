#include "app/SuicideBomber.h"

#include <unistd.h>

#include <cstdio>

SuicideBomber& SuicideBomber::Instance() {
    // Never destroyed: the watchdog must outlive every static that a hanging
    // shutdown might be stuck in.
    static SuicideBomber* instance = new SuicideBomber(std::chrono::seconds(30), &SuicideBomber::KillProcess);
    return *instance;
}

void SuicideBomber::KillProcess() {
    static const char text[] = "Norv_Zederid: shutdown did not end in time; terminating\n";
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    ::_exit(kExitWatchdog);
}

SuicideBomber::SuicideBomber(std::chrono::milliseconds timeout, Kill kill)
    : deadline_(std::chrono::steady_clock::now() + timeout), kill_(std::move(kill)) {
    thread_ = std::thread([this] { Watch(); });
}

SuicideBomber::~SuicideBomber() { Stop(); }

void SuicideBomber::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SuicideBomber::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Spurious and early wake-ups wait again for the same deadline.
    if (wake_.wait_until(lock, deadline_, [this] { return stopped_; })) return;
    lock.unlock();
    kill_();
}
