#pragma once
// A periodic timer with its own thread: the callback runs on that thread,
// never concurrently with itself, every period measured from the end of the
// previous run. Stop (or the destructor) ends it and joins the thread; the
// callback may stop its own timer, which then ends without joining.

#include <functional>
#include <memory>
#include <thread>

namespace norv_timer {

class generic_timer {
 public:
  using Callback = std::function<void()>;

  // A period below 1 makes a timer that never calls back.
  generic_timer(Callback callback, int periodMilliseconds);
  ~generic_timer();
  generic_timer(const generic_timer&) = delete;
  generic_timer& operator=(const generic_timer&) = delete;

  // Arms the timer on its own thread; returns at once.
  void Start();
  // Once the call returns, no callback runs any more (from the callback
  // itself: none after it returns). Repeated calls do nothing.
  void Stop();
  // -1 once a period below 1 has ended the timer.
  int Period() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace norv_timer
