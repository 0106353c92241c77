#pragma once
// Holds a kit critical section for a scope; the two locks every CMCP
// dialog object has.

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlCriticalSection.h"

class CvlCmcpLocked {
 public:
  explicit CvlCmcpLocked(CvlCriticalSection* section) : section_(section) { CvlCriticalSectionEnter(section_); }
  ~CvlCmcpLocked() { CvlCriticalSectionLeave(section_); }
  CvlCmcpLocked(const CvlCmcpLocked&) = delete;
  CvlCmcpLocked& operator=(const CvlCmcpLocked&) = delete;

 private:
  CvlCriticalSection* section_;
};

// Both sections, or neither (false) when one cannot be had.
inline bool CvlCmcpInitLocks(CvlCriticalSection* state, CvlCriticalSection* listener) {
  if (!CvlCriticalSectionInit(state)) return false;
  if (CvlCriticalSectionInit(listener)) return true;
  CvlCriticalSectionDelete(state);
  return false;
}

// A dialog object's block from allocator with its two locks made; NULL,
// nothing left allocated, when either cannot be had.
template <typename T>
T* CvlCmcpNewWithLocks(CvlAllocator* allocator, CvlCriticalSection T::*state, CvlCriticalSection T::*listener) {
  auto* x = static_cast<T*>(CvlAlloc(allocator, sizeof(T)));
  if (x == nullptr) return nullptr;
  if (CvlCmcpInitLocks(&(x->*state), &(x->*listener))) return x;
  CvlFree(allocator, x, sizeof(T));
  return nullptr;
}
