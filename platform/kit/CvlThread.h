#pragma once
// A named kit thread. Create prepares it, Start runs fn(arg) on it, Join
// waits for it. The name (cut to the 15 bytes Linux keeps) is set by the
// thread itself before fn runs. The priority is kept as a hint only: normal
// Linux scheduling has a single priority, so the range is that of
// SCHED_OTHER (0 to 0) and nothing is changed.

struct CvlThreadImpl;

struct CvlThread {
  CvlThreadImpl* impl;
};

typedef void (*CvlThreadFunction)(void* arg);

// NULL when out of memory.
CvlThread* CvlThreadCreate(CvlThread* thread, const char* name, int priority, CvlThreadFunction fn, void* arg);
// False when the thread could not be started or was started before.
bool CvlThreadStart(CvlThread* thread);
// Waits for a started thread to end; no-op otherwise. Not from the thread itself.
void CvlThreadJoin(CvlThread* thread);
// Joins when needed, then frees.
void CvlThreadDestruct(CvlThread* thread);
int CvlThreadPriority(const CvlThread* thread);
int CvlThreadPriorityMin();
int CvlThreadPriorityMax();
