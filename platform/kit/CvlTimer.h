#pragma once
// One-shot timers of a Sockets/Timers loop. A started timer fires once, on
// the loop thread, when the kit's monotonic clock reaches its time; timers
// due together fire in time order, then in the order they were started.
// Starting a started timer moves it. Any thread; see CvlSocketTimerLoop.h
// for the guarantees of Stop and Destroy.

#include <cstddef>
#include <cstdint>

struct CvlAllocator;
struct CvlSocketTimerLoop;
struct CvlTimer;

typedef void (*CvlTimerCallback)(CvlTimer* timer, void* user);

// Memory from allocator (NULL: the loop's), e.g. a timer pool's; NULL when
// there is none.
CvlTimer* CvlTimerCreate(CvlSocketTimerLoop* loop, CvlTimerCallback callback, void* user, CvlAllocator* allocator);
// Fires at the monotonic time atNs (at once when that has passed).
bool CvlTimerStartAt(CvlTimer* timer, int64_t atNs);
bool CvlTimerStartAfter(CvlTimer* timer, int64_t afterNs);
void CvlTimerStop(CvlTimer* timer);
bool CvlTimerStarted(CvlTimer* timer);
// Stops and frees it; from inside its own callback, freed when that returns.
// Timers outlive their loop only to be destroyed.
void CvlTimerDestroy(CvlTimer* timer);
// Bytes one timer takes from its allocator (the size of a timer pool's blocks).
size_t CvlTimerSize();
