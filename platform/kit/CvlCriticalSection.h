#pragma once
// A recursive mutex, as every kit lock is: the conference objects call their
// listeners under a lock, and a listener may call back into the same object
// on the same thread.

struct CvlCriticalSectionImpl;

struct CvlCriticalSection {
  CvlCriticalSectionImpl* impl;
};

// False when out of memory.
bool CvlCriticalSectionInit(CvlCriticalSection* section);
void CvlCriticalSectionEnter(CvlCriticalSection* section);
// True when the lock was taken without waiting.
bool CvlCriticalSectionTryEnter(CvlCriticalSection* section);
void CvlCriticalSectionLeave(CvlCriticalSection* section);
// The section must be free.
void CvlCriticalSectionDelete(CvlCriticalSection* section);
