#pragma once
// A set of names (exact bytes) on the kit's string hash map; iteration
// order means nothing. One thread at a time; owners lock around it.

#include "platform/kit/CvlHashMap.h"

struct CvlAllocator;

struct CvlStringSet {
  CvlHashMap map;  // values unused
};

enum CvlStringSetResult { CVL_STRING_SET_DONE = 0, CVL_STRING_SET_PRESENT = 1, CVL_STRING_SET_NO_MEMORY = 2 };

// NULL when the map's buckets cannot be had.
CvlStringSet* CvlStringSetConstruct(CvlStringSet* s, CvlAllocator* allocator);
void CvlStringSetDestruct(CvlStringSet* s);
// 0 inserted, 1 already present, 2 no memory.
int CvlStringSetInsert(CvlStringSet* s, const char* name);
bool CvlStringSetContains(const CvlStringSet* s, const char* name);
// The name is in the set afterwards: 0, or 2 when it could not be added.
int CvlStringSetReplace(CvlStringSet* s, const char* name);
// 0, whether or not the name was there.
int CvlStringSetRemove(CvlStringSet* s, const char* name);
