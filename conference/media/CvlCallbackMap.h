#pragma once
// Named callbacks with user data, keyed by exact name (the kit's string
// hash map); iteration order means nothing. Entries come from the map's
// allocator. One thread at a time; owners lock around it.

#include <cstdint>

#include "platform/kit/CvlHashMap.h"
#include "platform/kit/CvlStringVector.h"

struct CvlAllocator;

typedef bool (*CvlCallbackMapCallback)(const char* name, void* argument1, void* argument2, void* userData,
                                       void* context);

struct CvlCallbackMapEntry {
  CvlString name;
  CvlCallbackMapCallback callback;  // may be NULL
  void* userData;
  CvlAllocator* allocator;
};

struct CvlCallbackMap {
  CvlHashMap map;  // name -> CvlCallbackMapEntry*
  CvlAllocator* allocator;
};

// The answers of Add and Replace.
enum CvlCallbackMapResult { CVL_CALLBACK_MAP_DONE = 0, CVL_CALLBACK_MAP_PRESENT = 1, CVL_CALLBACK_MAP_NO_MEMORY = 2 };

// NULL when the map's buckets cannot be had.
CvlCallbackMap* CvlCallbackMapConstruct(CvlCallbackMap* m, CvlAllocator* allocator);
void CvlCallbackMapDestruct(CvlCallbackMap* m);
// 0 added; 1 the name is taken (the entry is left as it was); 2 no memory.
int CvlCallbackMapAdd(CvlCallbackMap* m, const char* name, CvlCallbackMapCallback callback, void* userData);
// Puts the new entry in place of the named one: 0 done; 2 no memory, and
// then the old entry is still there.
int CvlCallbackMapReplace(CvlCallbackMap* m, const char* name, CvlCallbackMapCallback callback, void* userData);
// 0, whether or not the name was there.
int CvlCallbackMapRemove(CvlCallbackMap* m, const char* name);
// False for an unknown name, true for an entry without a callback, else
// the callback's answer (called with the entry's userData and context).
bool CvlCallbackMapInvoke(CvlCallbackMap* m, const char* name, void* argument1, void* argument2, void* context);
// Appends every entry's name to names (duplicates already there are not
// looked for). False when an append failed.
bool CvlCallbackMapAppendNames(const CvlCallbackMap* m, CvlVector_CvlString* names);
