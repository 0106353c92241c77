#pragma once
// Shared objects whose destructor must run on the thread that owns them,
// however many threads lock weak references to them meanwhile. Made with
// MakeOwned; the owner ends one with ReleaseOwned, which waits until every
// other holder has let go and destroys it on the owner's own thread. A last
// reference dropped on another thread while the owner waits hands the object
// over instead of destroying it there, and that thread goes on at once.
//
// The wait lasts as long as the longest holder: holders must not wait for
// the owner thread while they hold a reference.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace owned_detail {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    std::thread::id owner;
    bool destroyed = false;
    std::function<void()> handedOver;  // the destruction the owner is to run
};

template <typename T>
struct Deleter {
    std::shared_ptr<State> state;

    void operator()(T* object) const {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->waiting && std::this_thread::get_id() != state->owner) {
                state->handedOver = [object] { delete object; };
                state->changed.notify_all();
                return;
            }
        }
        delete object;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->destroyed = true;
        }
        state->changed.notify_all();
    }
};

}  // namespace owned_detail

template <typename T, typename... Args>
std::shared_ptr<T> MakeOwned(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...),
                              owned_detail::Deleter<T>{std::make_shared<owned_detail::State>()});
}

// Drops the owner's reference and returns once the object is destroyed, on
// the calling thread. An object not made by MakeOwned is only dropped.
template <typename T>
void ReleaseOwned(std::shared_ptr<T>& object) {
    if (!object) return;
    const auto* deleter = std::get_deleter<owned_detail::Deleter<T>>(object);
    if (deleter == nullptr) {
        object.reset();
        return;
    }
    const std::shared_ptr<owned_detail::State> state = deleter->state;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->waiting = true;
        state->owner = std::this_thread::get_id();
    }
    object.reset();
    std::function<void()> destroy;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] { return state->destroyed || state->handedOver; });
        destroy = std::move(state->handedOver);
    }
    if (destroy) destroy();
}
