/*
 * Drives sockets, timers and posted tasks from one thread. Each round of Run executes the tasks
 * posted so far, then the due timers, then sleeps in epoll_wait and hands the events to their
 * watches. Other threads change the shared state under the mutex, which Run releases around each
 * callback and during the wait. Because of that, a watch removed by another thread is freed at
 * once, by its own returning callback, or by the loop after its wait, depending on what the loop
 * is doing.
 */
#include "platform/kit/CvlSocketTimerLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "platform/Thread.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlSocketTimerLoopImpl.h"

// Equal due times fall back to the order of starting, so timers due at the same instant fire first
// come, first served.
bool CvlSocketTimerLoopImpl::Before(size_t a, size_t b) const {
  return heap[a]->due < heap[b]->due || (heap[a]->due == heap[b]->due && heap[a]->order < heap[b]->order);
}

// Every move in the heap goes through here, which keeps heapIndex right and lets Remove find a
// timer without searching.
void CvlSocketTimerLoopImpl::Swap(size_t a, size_t b) {
  std::swap(heap[a], heap[b]);
  heap[a]->heapIndex = a;
  heap[b]->heapIndex = b;
}

void CvlSocketTimerLoopImpl::Up(size_t i) {
  while (i > 0 && Before(i, (i - 1) / 2)) {
    Swap(i, (i - 1) / 2);
    i = (i - 1) / 2;
  }
}

// The children of i are 2i+1 and 2i+2, and its parent is (i-1)/2: entry 1 has children 3 and 4,
// and both lead back to 1. The earlier child moves up, so the heap rule holds again on the path
// walked.
void CvlSocketTimerLoopImpl::Down(size_t i) {
  for (;;) {
    size_t least = i;
    const size_t l = 2 * i + 1, r = l + 1;
    if (l < heap.size() && Before(l, least)) least = l;
    if (r < heap.size() && Before(r, least)) least = r;
    if (least == i) return;
    Swap(i, least);
    i = least;
  }
}

// The timer must not be in the heap already. Each start takes a fresh order number, which Run also
// uses to tell timers started during the current round from older ones.
void CvlSocketTimerLoopImpl::Push(CvlTimer* timer) {
  timer->order = nextOrder++;
  timer->heapIndex = heap.size();
  heap.push_back(timer);
  Up(timer->heapIndex);
}

void CvlSocketTimerLoopImpl::Remove(CvlTimer* timer) {
  const size_t i = timer->heapIndex;
  if (i == kNotQueued) return;
  // The last entry fills the hole. It may come from another branch and be earlier than its new
  // parent or later than its new children, so both directions are tried below; at most one of them
  // moves it.
  Swap(i, heap.size() - 1);
  heap.pop_back();
  timer->heapIndex = kNotQueued;
  if (i < heap.size()) {
    Up(i);
    Down(i);
  }
}

void CvlSocketTimerLoopImpl::Wake() {
  const uint64_t one = 1;
  // A full counter still wakes the loop.
  (void)!write(wake, &one, sizeof one);
}

bool CvlSocketTimerLoopImpl::WaitNotRunning(std::unique_lock<std::mutex>& lock, const void* item) {
  if (running != item) return true;
  // Waiting here would block for ever, since the callback would be waiting for its own return.
  if (std::this_thread::get_id() == loopThread) return false;
  callbackDone.wait(lock, [&] { return running != item; });
  return true;
}

void CvlSocketTimerLoopImpl::DropFromBatch(const CvlWatch* watch) {
  for (int i = 0; i < batchCount; ++i) {
    // The pointer stays, because a null pointer marks the wake descriptor in Run; zero events make
    // Run skip the entry without touching the watch.
    if (batch[i].data.ptr == watch) batch[i].events = 0;
  }
}

namespace {

int TimeoutMs(CvlSocketTimerLoopImpl* loop) {
  if (loop->heap.empty()) return -1;
  const int64_t wait = loop->heap.front()->due - CvlClockMonotonicNs();
  if (wait <= 0) return 0;
  // Rounded up: 1500000 ns gives 2 ms. Rounding down would end the wait just before the timer is
  // due and make the loop spin until then. The cap of one hour keeps the value within an int, and
  // a capped wait is simply computed again.
  const int64_t ms = (wait + 999999) / 1000000;
  return ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

void FreeTimer(CvlTimer* timer) { CvlFree(timer->allocator, timer, sizeof(CvlTimer)); }

void Run(CvlSocketTimerLoop* loop) {
  CvlSocketTimerLoopImpl* s = loop->impl;
  epoll_event events[64];
  std::unique_lock<std::mutex> lock(s->mutex);
  while (!s->stopping) {
    // Only what was posted before this round: a task that posts its next
    // would otherwise keep every timer and socket waiting for ever.
    for (size_t queued = s->posted.size(); queued > 0 && !s->posted.empty(); --queued) {
      auto task = s->posted.front();
      s->posted.pop_front();
      lock.unlock();
      // Tasks do not set running, so CvlSocketTimerLoopWaitCallback does not wait for them.
      task.first(task.second);
      lock.lock();
    }
    // Timers due now, earliest first; each runs with the lock released. One
    // started again meanwhile waits for the next round.
    const int64_t now = CvlClockMonotonicNs();
    // With nextOrder at 12, a timer restarted by its own callback gets order 12 and fails the test
    // 12 < 12, so a timer with no delay cannot hold the loop in this round.
    const uint64_t round = s->nextOrder;
    while (!s->stopping && !s->heap.empty() && s->heap.front()->due <= now && s->heap.front()->order < round) {
      CvlTimer* timer = s->heap.front();
      // Taken out before the callback runs, so that the callback finds its timer stopped and may
      // start it again.
      s->Remove(timer);
      s->running = timer;
      lock.unlock();
      timer->callback(timer, timer->user);
      lock.lock();
      s->running = nullptr;
      ++s->callbacksDone;
      s->callbackDone.notify_all();
      // Still under the mutex: a thread notified above can go on only after the timer is freed.
      if (timer->destroyPending) FreeTimer(timer);
    }
    if (s->stopping) break;
    // A timer callback may have posted a task; then the wait only polls, and the task runs in the
    // next round.
    const int timeout = s->posted.empty() ? TimeoutMs(s) : 0;
    s->inWait = true;
    lock.unlock();
    const int n = epoll_wait(s->epoll, events, 64, timeout);
    lock.lock();
    s->inWait = false;
    // A failed wait, such as one interrupted by a signal, counts as no events, and the next round
    // starts.
    s->batchCount = n > 0 ? n : 0;
    std::copy(events, events + s->batchCount, s->batch);
    // Must come before the graveyard is emptied, since it reads the dead flag of watches that are
    // freed there. Afterwards their entries have zero events and are skipped.
    for (int i = 0; i < s->batchCount; ++i) {
      auto* watch = static_cast<CvlWatch*>(s->batch[i].data.ptr);
      if (watch && watch->dead) s->batch[i].events = 0;
    }
    while (CvlWatch* dead = s->graveyard) {
      s->graveyard = dead->nextDead;
      CvlFree(loop->allocator, dead, sizeof(CvlWatch));
    }
    for (int i = 0; i < s->batchCount && !s->stopping; ++i) {
      auto* watch = static_cast<CvlWatch*>(s->batch[i].data.ptr);
      const uint32_t happened = s->batch[i].events;
      if (!watch) {
        // Reading resets the eventfd counter; left readable, it would end the next waits at once.
        uint64_t count;
        (void)!read(s->wake, &count, sizeof count);
        continue;
      }
      if (happened == 0) continue;  // removed after the wait
      s->running = watch;
      lock.unlock();
      watch->callback(watch, happened, watch->user);
      lock.lock();
      s->running = nullptr;
      ++s->callbacksDone;
      s->callbackDone.notify_all();
      if (watch->removePending) {
        s->DropFromBatch(watch);
        CvlFree(loop->allocator, watch, sizeof(CvlWatch));
      }
    }
    s->batchCount = 0;
  }
}

}  // namespace

CvlSocketTimerLoop* CvlSocketTimerLoopConstruct(CvlSocketTimerLoop* loop, const char* threadName, int,
                                                CvlAllocator* allocator) {
  loop->allocator = allocator ? allocator : CvlAllocatorDefault();
  loop->impl = new (std::nothrow) CvlSocketTimerLoopImpl;
  if (!loop->impl) return nullptr;
  CvlSocketTimerLoopImpl* s = loop->impl;
  s->epoll = epoll_create1(EPOLL_CLOEXEC);
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  // A null pointer tells the wake descriptor from the watches, whose events carry their own
  // address.
  wakeEvent.data.ptr = nullptr;
  bool ok = s->epoll >= 0 && s->wake >= 0 && epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->wake, &wakeEvent) == 0;
  if (ok) {
    try {
      std::string name = threadName ? threadName : "";
      // Run begins by taking this mutex, so no callback can run before loopThread is stored.
      std::lock_guard<std::mutex> lock(s->mutex);
      s->thread = std::thread([loop, name] {
        if (!name.empty()) plat::thread::SetCurrentName(name);
        Run(loop);
      });
      s->loopThread = s->thread.get_id();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) {
    if (s->epoll >= 0) close(s->epoll);
    if (s->wake >= 0) close(s->wake);
    delete s;
    loop->impl = nullptr;
    return nullptr;
  }
  return loop;
}

void CvlSocketTimerLoopDestruct(CvlSocketTimerLoop* loop) {
  CvlSocketTimerLoopImpl* s = loop->impl;
  if (!s) return;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->stopping = true;
    s->Wake();
  }
  // From here on no other thread uses the loop's state, so the rest needs no lock.
  s->thread.join();
  while (CvlWatch* dead = s->graveyard) {
    s->graveyard = dead->nextDead;
    CvlFree(loop->allocator, dead, sizeof(CvlWatch));
  }
  // The timers belong to their creators and are not freed here; they are only marked as stopped,
  // because the heap goes away.
  for (CvlTimer* timer : s->heap) timer->heapIndex = CvlSocketTimerLoopImpl::kNotQueued;
  close(s->epoll);
  close(s->wake);
  delete s;
  loop->impl = nullptr;
}

bool CvlSocketTimerLoopIsLoopThread(const CvlSocketTimerLoop* loop) {
  return loop->impl && std::this_thread::get_id() == loop->impl->loopThread;
}

void CvlSocketTimerLoopWaitCallback(CvlSocketTimerLoop* loop) {
  CvlSocketTimerLoopImpl* s = loop->impl;
  if (!s || std::this_thread::get_id() == s->loopThread) return;
  std::unique_lock<std::mutex> lock(s->mutex);
  if (s->running == nullptr) return;
  // Counted, not "none running": the loop may go straight on to the next.
  const uint64_t done = s->callbacksDone;
  s->callbackDone.wait(lock, [&] { return s->callbacksDone != done; });
}

void CvlSocketTimerLoopPoke(CvlSocketTimerLoop* loop) {
  if (!loop->impl) return;
  std::lock_guard<std::mutex> lock(loop->impl->mutex);
  loop->impl->Wake();
}

bool CvlSocketTimerLoopPost(CvlSocketTimerLoop* loop, void (*fn)(void* arg), void* arg) {
  if (!loop->impl) return false;
  std::lock_guard<std::mutex> lock(loop->impl->mutex);
  if (loop->impl->stopping) return false;
  try {
    loop->impl->posted.emplace_back(fn, arg);
  } catch (const std::bad_alloc&) {
    return false;
  }
  loop->impl->Wake();
  return true;
}

CvlWatch* CvlSocketTimerLoopWatch(CvlSocketTimerLoop* loop, int fd, uint32_t events, CvlWatchCallback callback,
                                  void* user) {
  if (!loop->impl) return nullptr;
  auto* watch = static_cast<CvlWatch*>(CvlAlloc(loop->allocator, sizeof(CvlWatch)));
  if (!watch) return nullptr;
  *watch = CvlWatch{loop, fd, callback, user, false, false, false, nullptr};
  epoll_event event{};
  event.events = events;
  // The watch is complete before it is registered, since the loop may call its callback before
  // this function returns.
  event.data.ptr = watch;
  if (epoll_ctl(loop->impl->epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    CvlFree(loop->allocator, watch, sizeof(CvlWatch));
    return nullptr;
  }
  return watch;
}

bool CvlSocketTimerLoopModify(CvlWatch* watch, uint32_t events) {
  CvlSocketTimerLoopImpl* s = watch->loop->impl;
  if (!s) return false;
  std::lock_guard<std::mutex> lock(s->mutex);
  // epoll reports a hang-up or an error whatever the mask asks for: a watch
  // that asks for nothing leaves the wait set, or a socket that has ended
  // would end every wait at once until its watch goes.
  if (events == 0) {
    if (!watch->idle && epoll_ctl(s->epoll, EPOLL_CTL_DEL, watch->fd, nullptr) != 0) return false;
    watch->idle = true;
    return true;
  }
  epoll_event event{};
  event.events = events;
  event.data.ptr = watch;
  // An idle watch has left the wait set and must be added again; one still in it is modified. The
  // flag changes only on success, so a retry makes the same choice.
  if (epoll_ctl(s->epoll, watch->idle ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, watch->fd, &event) != 0) return false;
  watch->idle = false;
  return true;
}

void CvlSocketTimerLoopUnwatch(CvlWatch* watch) {
  CvlSocketTimerLoop* loop = watch->loop;
  CvlSocketTimerLoopImpl* s = loop->impl;
  if (!s) {  // the loop has ended: nothing runs any more
    CvlFree(loop->allocator, watch, sizeof(CvlWatch));
    return;
  }
  std::unique_lock<std::mutex> lock(s->mutex);
  // Leaves the wait set first, so that later waits do not report it. Events already fetched are
  // dealt with below.
  if (!watch->idle) epoll_ctl(s->epoll, EPOLL_CTL_DEL, watch->fd, nullptr);
  if (!s->WaitNotRunning(lock, watch)) {
    watch->removePending = true;  // its own callback: freed when it returns
    return;
  }
  s->DropFromBatch(watch);
  // Tested after WaitNotRunning, which may have released the mutex and let the loop go into its
  // wait meanwhile.
  if (s->inWait) {
    watch->dead = true;
    watch->nextDead = s->graveyard;
    s->graveyard = watch;
    return;
  }
  CvlFree(loop->allocator, watch, sizeof(CvlWatch));
}
