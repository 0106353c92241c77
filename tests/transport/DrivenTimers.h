#pragma once
// A timer factory for a multiplexed destination whose timers of the held
// kinds expire only when their owner fires them, so that no verdict
// depends on how fast the machine serves the destination; the other kinds
// run on the clock. Pipeline only.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "transport/DestinationMuxImpl.h"

namespace transporttest {

class DrivenTimers {
 public:
  using DestinationMuxImpl = norv::transport::client::impl::DestinationMuxImpl;
  using Kind = DestinationMuxImpl::TimerKind;
  explicit DrivenTimers(std::set<Kind> held) : held_(std::move(held)) {}

  std::shared_ptr<DestinationMuxImpl::TimerHandle> Arm(Kind kind,
                                                       const DestinationMuxImpl::TimerHandler& handler) {
    if (held_.count(kind) == 0) return nullptr;
    auto handle = std::make_shared<Handle>();
    auto dropped = Prune();
    armed_.push_back({kind, handle, handler});
    return handle;
  }
  // Timers of kind neither fired, cancelled nor dropped by the destination.
  std::size_t Armed(Kind kind) {
    auto dropped = Prune();
    return static_cast<std::size_t>(std::count_if(armed_.begin(), armed_.end(),
                                                  [kind](const Entry& entry) { return entry.kind == kind; }));
  }
  // Runs the armed timers of kind as expired.
  void Expire(Kind kind) {
    auto dropped = Prune();
    std::vector<Entry> due;
    for (auto entry = armed_.begin(); entry != armed_.end();) {
      if (entry->kind == kind) {
        due.push_back(std::move(*entry));
        entry = armed_.erase(entry);
      } else {
        ++entry;
      }
    }
    for (const auto& entry : due) entry.handler(false);
  }
  // Lets go of every handler: some hold their destination.
  void Clear() { auto gone = std::move(armed_); }

 private:
  struct Handle : DestinationMuxImpl::TimerHandle {
    void Cancel() override { cancelled = true; }
    bool cancelled = false;
  };
  struct Entry {
    Kind kind;
    std::weak_ptr<Handle> handle;
    DestinationMuxImpl::TimerHandler handler;
  };
  // Takes out the timers the destination let go of; the caller drops them
  // once the list is consistent again (a handler may hold a destination).
  std::vector<Entry> Prune() {
    std::vector<Entry> dropped;
    for (auto entry = armed_.begin(); entry != armed_.end();) {
      const auto handle = entry->handle.lock();
      if (!handle || handle->cancelled) {
        dropped.push_back(std::move(*entry));
        entry = armed_.erase(entry);
      } else {
        ++entry;
      }
    }
    return dropped;
  }

  std::set<Kind> held_;
  std::vector<Entry> armed_;
};

}  // namespace transporttest
