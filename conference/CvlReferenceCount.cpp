/*
 * Counts references atomically; the release that reaches 0 runs the stored destroy function, if
 * there is one.
 */
#include "conference/CvlReferenceCount.h"

#include "platform/kit/CvlAtomic.h"

CvlReferenceCount* CvlReferenceCountConstruct(CvlReferenceCount* header, CvlReferenceCountDestroy destroy) {
  header->count = 1;
  header->destroy = destroy;
  return header;
}

int32_t CvlReferenceCountAdd(CvlReferenceCount* header) { return CvlAtomicIncrement(&header->count); }

bool CvlReferenceCountTryAdd(CvlReferenceCount* header) {
  int32_t seen = __atomic_load_n(&header->count, __ATOMIC_SEQ_CST);
  // A failed exchange reloads seen, so each retry works from the current count and stops at 0. A
  // plain increment could turn 0 into 1 on an object already being destroyed.
  while (seen > 0)
    if (__atomic_compare_exchange_n(&header->count, &seen, seen + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return true;
  return false;
}

bool CvlReferenceCountRelease(CvlReferenceCount* header) {
  // Only the exact step to 0 destroys: a release too many cannot destroy twice.
  if (CvlAtomicDecrement(&header->count) != 0) return false;
  if (header->destroy) header->destroy(header);
  return true;
}

int32_t CvlReferenceCountGet(const CvlReferenceCount* header) { return CvlAtomicRead(&header->count); }
