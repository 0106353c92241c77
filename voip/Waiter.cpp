#include "voip/Waiter.h"

#include "log/Log.h"

namespace norv::impl {

Waiter::Waiter(bool engaged) : wait_(engaged) {}

Waiter::~Waiter() {
  Release();
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return inside_ == 0; });
}

void Waiter::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!wait_) return;
  // Logged under the gate's own lock, a leaf lock, so the lines keep their
  // order against a release.
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::Waiter::Wait: Going to sleep, waiting for someone to Release()";
  ++inside_;
  cond_.wait(lock, [this] { return !wait_; });
  // The last one out tells a destructor that may be waiting for it.
  if (--inside_ == 0) cond_.notify_all();
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "norv::impl::Waiter::Wait: Someone released us!";
}

void Waiter::Release() {
  NORV_LOG(norv::log::TRACE3, norv::log::GENERAL) << "norv::impl::Waiter::Release: Releasing " << this;
  {
    // Woken under the lock: a waiter that then returns may destroy this gate
    // at once, and nothing of it is touched after the unlock.
    std::lock_guard<std::mutex> lock(mutex_);
    wait_ = false;
    cond_.notify_all();
  }
  NORV_LOG(norv::log::TRACE3, norv::log::GENERAL) << "norv::impl::Waiter::Release: Released " << this;
}

void Waiter::Enable() {
  NORV_LOG(norv::log::TRACE3, norv::log::GENERAL) << "norv::impl::Waiter::Enable: Enabling " << this;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wait_ = true;
  }
  NORV_LOG(norv::log::TRACE3, norv::log::GENERAL) << "norv::impl::Waiter::Enable: Enabled " << this;
}

}  // namespace norv::impl
