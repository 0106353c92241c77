#pragma once
// Inside of the Sockets/Timers loop, shared by the loop and its timers only.

#include <sys/epoll.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTimer.h"

struct CvlTimer {
  CvlSocketTimerLoop* loop;
  CvlTimerCallback callback;
  void* user;
  CvlAllocator* allocator;
  int64_t due;
  uint64_t order;
  size_t heapIndex;  // kNotQueued when stopped
  bool destroyPending;
};

struct CvlWatch {
  CvlSocketTimerLoop* loop;
  int fd;
  CvlWatchCallback callback;
  void* user;
  bool removePending;
  bool dead;           // removed while the loop waited: freed by the loop
  bool idle;           // asks for no events: out of the wait set (under the loop's mutex)
  CvlWatch* nextDead;
};

struct CvlSocketTimerLoopImpl {
  static constexpr size_t kNotQueued = SIZE_MAX;

  int epoll = -1;
  int wake = -1;
  std::thread thread;
  std::thread::id loopThread;
  std::mutex mutex;
  std::condition_variable callbackDone;
  // The timer or watch whose callback runs now, or null.
  const void* running = nullptr;
  // Callbacks returned, each counted once the timer or watch it destroyed is
  // freed.
  uint64_t callbacksDone = 0;
  std::vector<CvlTimer*> heap;
  uint64_t nextOrder = 0;
  std::deque<std::pair<void (*)(void*), void*>> posted;
  bool stopping = false;
  // Events of the last wait not yet dispatched; a watch removed meanwhile is
  // taken out of it (under mutex).
  epoll_event batch[64];
  int batchCount = 0;
  // The loop waits in epoll_wait without the lock: a watch removed then may
  // be among the events it is about to take, so the loop frees it itself.
  bool inWait = false;
  CvlWatch* graveyard = nullptr;
  void DropFromBatch(const CvlWatch* watch);

  // Under mutex.
  void Push(CvlTimer* timer);
  void Remove(CvlTimer* timer);
  void Wake();
  // Waits (releasing lock) until the callback of item is not running on
  // another thread; false when it runs on this one.
  bool WaitNotRunning(std::unique_lock<std::mutex>& lock, const void* item);

 private:
  bool Before(size_t a, size_t b) const;
  void Swap(size_t a, size_t b);
  void Up(size_t i);
  void Down(size_t i);
};
