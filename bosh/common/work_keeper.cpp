#include "bosh/common/work_keeper.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <utility>
#include <vector>

namespace bosh {

namespace {
// An io_context shuts its services down before it destroys the handlers it
// still queues: the objects kept go then, while every service they close
// their sockets and strands through still exists.
class keeper_service : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit keeper_service(boost::asio::execution_context& context)
      : service(context), keeper_(std::make_shared<work_keeper>()) {}
  const std::shared_ptr<work_keeper>& keeper() const { return keeper_; }

 private:
  void shutdown() override { keeper_->release_all(); }

  std::shared_ptr<work_keeper> keeper_;
};

boost::asio::execution_context::id keeper_service::id;
}  // namespace

std::shared_ptr<work_keeper> work_keeper::of(boost::asio::io_context& io) {
  return boost::asio::use_service<keeper_service>(io).keeper();
}

void work_keeper::release_all(boost::asio::io_context& io) {
  if (boost::asio::has_service<keeper_service>(io)) boost::asio::use_service<keeper_service>(io).keeper()->release_all();
}

void work_keeper::keep(std::shared_ptr<void> owner) {
  const void* key = owner.get();
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.try_emplace(key, std::move(owner));
}

std::shared_ptr<void> work_keeper::release(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = kept_.find(owner);
  if (found == kept_.end()) return nullptr;
  std::shared_ptr<void> held = std::move(found->second);
  kept_.erase(found);
  return held;
}

void work_keeper::watch(const void* owner, std::function<void()> drop) {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_[owner] = std::move(drop);
}

void work_keeper::forget(const void* owner) {
  std::function<void()> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = watched_.find(owner);
  if (found == watched_.end()) return;
  gone = std::move(found->second);
  watched_.erase(found);
}

void work_keeper::release_all() {
  // Called and destroyed outside the lock: what a drop lets go, and an
  // object that goes, may watch, forget, keep or release on its way.
  std::vector<std::function<void()>> drops;
  std::unordered_map<const void*, std::shared_ptr<void>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : watched_) drops.push_back(entry.second);
    held.swap(kept_);
  }
  for (const auto& drop : drops) drop();
}

}  // namespace bosh
