#pragma once
// Keeps objects alive on behalf of one io_context while it owes them a
// completion. An object that holds itself until its work completes would
// otherwise outlive a context that never runs again: nothing would ever
// let go. The context's keeper lets go of all it holds when the context is
// destroyed, and through release_all once no loop will run it again.
// Callable from any thread.
#include <memory>
#include <mutex>
#include <unordered_map>

namespace boost::asio {
class io_context;
}

namespace bosh {

class work_keeper {
 public:
  // The one keeper of io, made on first use; it lives as long as io's
  // services do.
  static std::shared_ptr<work_keeper> of(boost::asio::io_context& io);
  // io's keeper lets go of everything, if io has one.
  static void release_all(boost::asio::io_context& io);

  work_keeper() = default;
  work_keeper(const work_keeper&) = delete;
  work_keeper& operator=(const work_keeper&) = delete;

  // Holds owner under its address until released; a second keep of the
  // same address changes nothing.
  void keep(std::shared_ptr<void> owner);
  // What was held for the address (null if nothing): the caller decides
  // where the object may end.
  std::shared_ptr<void> release(const void* owner);
  // For a context whose completions can no longer run.
  void release_all();

 private:
  std::mutex mutex_;
  std::unordered_map<const void*, std::shared_ptr<void>> kept_;
};

}  // namespace bosh
