/*
 * Keeps a std::recursive_mutex on the heap behind a plain pointer; Init must succeed before the
 * other calls, and a thread must leave as often as it entered.
 */
#include "platform/kit/CvlCriticalSection.h"

#include <mutex>
#include <new>

struct CvlCriticalSectionImpl {
  std::recursive_mutex mutex;
};

bool CvlCriticalSectionInit(CvlCriticalSection* section) {
  section->impl = new (std::nothrow) CvlCriticalSectionImpl;
  return section->impl != nullptr;
}

void CvlCriticalSectionEnter(CvlCriticalSection* section) { section->impl->mutex.lock(); }

bool CvlCriticalSectionTryEnter(CvlCriticalSection* section) { return section->impl->mutex.try_lock(); }

void CvlCriticalSectionLeave(CvlCriticalSection* section) { section->impl->mutex.unlock(); }

void CvlCriticalSectionDelete(CvlCriticalSection* section) {
  delete section->impl;
  // With null here, a repeated Delete does nothing.
  section->impl = nullptr;
}
