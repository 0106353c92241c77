#pragma once
// Stands for one io_context towards the objects that wait for its
// completions. An object that holds itself until its work completes, or
// that holds handlers which hold its own owner, would otherwise outlive a
// context that never runs again: nothing would ever let go. The keeper
// holds the first kind and tells the second to drop what waits, when the
// context is destroyed, and through release_all once no loop will run it
// again. Callable from any thread.
#include <functional>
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
  // Until forgotten, drop runs at every release_all: on the thread that
  // ends the context, with no loop running it, so it may touch state that
  // otherwise only the context's handlers touch.
  void watch(const void* owner, std::function<void()> drop);
  void forget(const void* owner);
  // For a context whose completions can no longer run: the watched drop
  // what waits, then the kept are let go.
  void release_all();

 private:
  std::mutex mutex_;
  std::unordered_map<const void*, std::shared_ptr<void>> kept_;
  std::unordered_map<const void*, std::function<void()>> watched_;
};

}  // namespace bosh
