/*
 * Checks that an object made by MakeOwned is destroyed on its owner's thread, whichever thread
 * drops the last other reference. Recorder reports the destroying thread through a promise, and
 * the tests compare that id with their own.
 */
#include "utilities/OwnedObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Notes the thread its destructor ran on.
struct Recorder {
    explicit Recorder(std::promise<std::thread::id>* ended) : ended_(ended) {}
    // The promise is not owned, so it must outlive the object; the tests declare it first for that
    // reason.
    ~Recorder() { ended_->set_value(std::this_thread::get_id()); }
    std::promise<std::thread::id>* ended_;
};

TEST(OwnedObjectTest, LastReferenceDroppedElsewhereIsDestroyedOnTheOwnersThread) {
    std::promise<std::thread::id> ended;
    auto object = MakeOwned<Recorder>(&ended);
    std::weak_ptr<Recorder> weak = object;
    std::atomic<bool> holderReturned{false};

    // The thread takes its own reference by copy, and mutable lets it reset that copy.
    std::thread holder([copy = object, &weak, &holderReturned]() mutable {
        // Holds on until the owner has let go of its own reference.
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (weak.use_count() > 1 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        // The count falls from 2 to 1 once the owner has let go, so this drops the last reference
        // held outside. The time limit above keeps a failing run from hanging.
        copy.reset();
        holderReturned = true;
    });
    // This thread does nothing but release and join, so the destructor can run on it only inside
    // this call, which therefore has to wait for the holder.
    ReleaseOwned(object);
    holder.join();

    EXPECT_TRUE(holderReturned);
    EXPECT_FALSE(object);
    EXPECT_TRUE(weak.expired());
    auto future = ended.get_future();
    // Waiting for 0s only asks whether the destructor has already run.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(future.get(), std::this_thread::get_id());
}

TEST(OwnedObjectTest, OwnersOwnLastReferenceIsDestroyedAtOnce) {
    std::promise<std::thread::id> ended;
    auto object = MakeOwned<Recorder>(&ended);
    ReleaseOwned(object);
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(future.get(), std::this_thread::get_id());
}

TEST(OwnedObjectTest, OtherSharedObjectsAreOnlyDropped) {
    std::promise<std::thread::id> ended;
    auto object = std::make_shared<Recorder>(&ended);
    auto other = object;
    // The object comes from make_shared, not MakeOwned, so the call returns although other still
    // holds it; waiting here would never end.
    ReleaseOwned(object);
    EXPECT_FALSE(object);
    EXPECT_EQ(other.use_count(), 1);
}

}  // namespace
