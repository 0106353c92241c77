#pragma once
// Lets an object driven from several threads refuse new operations once it
// is being stopped, and lets the stopping thread wait until every other
// thread has left it, also when the stopping thread is itself inside one of
// the object's operations (a thread's operations nest). Any thread; Leave
// on the thread that entered.

#include <cstdint>

struct CvlAllocator;
struct CvlOperationGuardImpl;

struct CvlOperationGuard {
  CvlOperationGuardImpl* impl;
  CvlAllocator* allocator;
};

enum CvlOperationGuardState : uint32_t {
  CVLOPERATIONGUARD_OPEN = 0,
  CVLOPERATIONGUARD_CLOSING = 1,  // a close waits for other threads
  CVLOPERATIONGUARD_CLOSED = 2,
};

// forgetIdleThreads: a thread's entry goes as soon as its count is 0 again
// (for objects that many short-lived threads call). NULL when out of memory.
CvlOperationGuard* CvlOperationGuardConstruct(CvlOperationGuard* guard, bool forgetIdleThreads,
                                              CvlAllocator* allocator);
// No thread may be inside or closing.
void CvlOperationGuardDestruct(CvlOperationGuard* guard);
// False once the guard is closing or closed; otherwise the calling thread is
// inside one more operation.
bool CvlOperationGuardEnter(CvlOperationGuard* guard);
// Ends one operation of the calling thread; a thread that is inside none
// changes nothing.
void CvlOperationGuardLeave(CvlOperationGuard* guard);
// False when the guard is not open; otherwise waits until the operations of
// every other thread have ended, closes the guard for good and returns true.
bool CvlOperationGuardClose(CvlOperationGuard* guard);
// The calling thread's number of operations.
uint32_t CvlOperationGuardGetThreadCount(CvlOperationGuard* guard);
CvlOperationGuardState CvlOperationGuardGetState(CvlOperationGuard* guard);
