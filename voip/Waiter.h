#pragma once
// A one-shot gate: Wait blocks while the gate is engaged, Release opens it and
// wakes every waiter, Enable closes it again without waking anyone. Any thread
// may call any operation. Destruction releases whoever still waits and
// returns once they have all left Wait.

#include <condition_variable>
#include <mutex>

namespace norv::impl {

class Waiter {
 public:
  explicit Waiter(bool engaged);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // No time limit; returns at once when released.
  void Wait();
  void Release();
  void Enable();

 private:
  bool wait_;
  // Threads inside Wait; the destructor waits for them to leave.
  int inside_ = 0;
  std::mutex mutex_;
  std::condition_variable cond_;
};

}  // namespace norv::impl
