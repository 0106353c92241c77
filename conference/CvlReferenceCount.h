#pragma once
// The header of a reference-counted conference object (dialogs,
// subscriptions, memberships, tiles): the object starts with it, so the
// header's address is the object's. Lock-free; any thread.

#include <cstdint>

struct CvlReferenceCount;
// Destroys the object the header begins; called once, by the thread whose
// release brought the count to 0.
typedef void (*CvlReferenceCountDestroy)(CvlReferenceCount* header);

struct CvlReferenceCount {
  volatile int32_t count;
  CvlReferenceCountDestroy destroy;
};

// The count starts at 1: the constructing caller's reference.
CvlReferenceCount* CvlReferenceCountConstruct(CvlReferenceCount* header, CvlReferenceCountDestroy destroy);
// One more reference; the new count.
int32_t CvlReferenceCountAdd(CvlReferenceCount* header);
// One more reference unless the count has already reached 0 (the object is
// being destroyed); false then.
bool CvlReferenceCountTryAdd(CvlReferenceCount* header);
// One reference less; true when it was the last one and the object is gone.
bool CvlReferenceCountRelease(CvlReferenceCount* header);
int32_t CvlReferenceCountGet(const CvlReferenceCount* header);
