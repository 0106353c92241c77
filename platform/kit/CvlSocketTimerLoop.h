#pragma once
// The kit's "Sockets/Timers" loop: one thread that owns the non-blocking
// sockets of the kit's transports (epoll) and a heap of one-shot timers on
// the kit's monotonic clock. Every socket and timer callback runs on this
// thread, one at a time, without any lock of the loop held.
//
// Removing a watch or a timer from another thread waits until its callback,
// if running, has returned; from inside its own callback it takes effect
// when the callback returns. So once Unwatch, CvlTimerStop or CvlTimerDestroy
// has returned, the callback does not run again.
//
// With an injected clock the loop cannot know that time moved: whoever
// advances the clock calls CvlSocketTimerLoopPoke.

#include <cstddef>
#include <cstdint>

struct CvlAllocator;
struct CvlSocketTimerLoopImpl;

struct CvlSocketTimerLoop {
  CvlSocketTimerLoopImpl* impl;
  CvlAllocator* allocator;
};

// Starts the loop's thread under the name; NULL when it cannot.
CvlSocketTimerLoop* CvlSocketTimerLoopConstruct(CvlSocketTimerLoop* loop, const char* threadName, int priority,
                                                CvlAllocator* allocator);
// Ends the thread; timers still started never fire, watched sockets get no
// more callbacks (they and their timers may still be destroyed afterwards,
// while the loop record exists). Not from the loop thread.
void CvlSocketTimerLoopDestruct(CvlSocketTimerLoop* loop);
bool CvlSocketTimerLoopIsLoopThread(const CvlSocketTimerLoop* loop);
// Waits until the timer or watch callback running now, if any, has returned
// and what it destroyed of itself is freed (at once on the loop thread). An
// owner calls it before freeing what such a callback may still reach, such
// as the pool its timers came from.
void CvlSocketTimerLoopWaitCallback(CvlSocketTimerLoop* loop);
// Looks at the clock again (timers that fell due fire).
void CvlSocketTimerLoopPoke(CvlSocketTimerLoop* loop);
// Runs fn(arg) on the loop thread, after what is already queued; false when
// out of memory or the loop is ending.
bool CvlSocketTimerLoopPost(CvlSocketTimerLoop* loop, void (*fn)(void* arg), void* arg);

// Descriptor readiness. events are EPOLLIN/EPOLLOUT bits; the callback gets
// the events that occurred (errors and hang-ups included).
struct CvlWatch;
typedef void (*CvlWatchCallback)(CvlWatch* watch, uint32_t events, void* user);
// NULL when out of memory or epoll refuses the descriptor.
CvlWatch* CvlSocketTimerLoopWatch(CvlSocketTimerLoop* loop, int fd, uint32_t events, CvlWatchCallback callback,
                                  void* user);
// No events: the descriptor wakes the loop no more, not even by a hang-up or
// an error, until events are asked for again.
bool CvlSocketTimerLoopModify(CvlWatch* watch, uint32_t events);
// Stops watching and frees the watch (the descriptor stays open).
void CvlSocketTimerLoopUnwatch(CvlWatch* watch);
