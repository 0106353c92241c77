#pragma once
// Holds a kit critical section for a scope.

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
