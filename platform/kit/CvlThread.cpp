/*
 * Runs one function on a std::thread, keeping its state in a heap record that the handle points
 * to. Create fills the record, Start launches the thread on it, and Destruct joins before freeing
 * it.
 */
#include "platform/kit/CvlThread.h"

#include <sched.h>

#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/Thread.h"

struct CvlThreadImpl {
  std::string name;
  int priority = 0;
  CvlThreadFunction fn = nullptr;
  void* arg = nullptr;
  std::thread thread;
  bool started = false;
};

CvlThread* CvlThreadCreate(CvlThread* thread, const char* name, int priority, CvlThreadFunction fn, void* arg) {
  thread->impl = new (std::nothrow) CvlThreadImpl;
  if (!thread->impl) return nullptr;
  try {
    thread->impl->name = name ? name : "";
  } catch (const std::bad_alloc&) {
    delete thread->impl;
    // Cleared so that a later Destruct finds nothing to join or free.
    thread->impl = nullptr;
    return nullptr;
  }
  thread->impl->priority = priority;
  thread->impl->fn = fn;
  thread->impl->arg = arg;
  return thread;
}

bool CvlThreadStart(CvlThread* thread) {
  CvlThreadImpl* t = thread->impl;
  // The flag stays set after a join, so a record runs its function at most once.
  if (t->started) return false;
  try {
    // Captures the record, not the handle, so the record must outlive the thread.
    t->thread = std::thread([t] {
      if (!t->name.empty()) plat::thread::SetCurrentName(t->name);
      t->fn(t->arg);
    });
  } catch (const std::system_error&) {
    // The flag is still false here, so Start may be tried again.
    return false;
  }
  t->started = true;
  return true;
}

void CvlThreadJoin(CvlThread* thread) {
  if (thread->impl && thread->impl->thread.joinable()) thread->impl->thread.join();
}

void CvlThreadDestruct(CvlThread* thread) {
  CvlThreadJoin(thread);
  delete thread->impl;
  thread->impl = nullptr;
}

int CvlThreadPriority(const CvlThread* thread) { return thread->impl->priority; }

int CvlThreadPriorityMin() { return sched_get_priority_min(SCHED_OTHER); }

int CvlThreadPriorityMax() { return sched_get_priority_max(SCHED_OTHER); }
