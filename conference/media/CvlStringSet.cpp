/*
 * Keeps a set of names as the keys of a string hash map whose values stay null. Insert, lookup and
 * removal all turn a null name into the empty string, so null and "" are the same member.
 */
#include "conference/media/CvlStringSet.h"

CvlStringSet* CvlStringSetConstruct(CvlStringSet* s, CvlAllocator* allocator) {
  return CvlHashMapConstruct(&s->map, CVL_HASH_KEY_STRING, false, 0, allocator, nullptr) ? s : nullptr;
}

void CvlStringSetDestruct(CvlStringSet* s) { CvlHashMapDestruct(&s->map); }

int CvlStringSetInsert(CvlStringSet* s, const char* name) {
  bool inserted = false;
  // A null result is the memory failure; the inserted flag then tells a new name from one already
  // there.
  if (!CvlHashMapInsertCStr(&s->map, name ? name : "", nullptr, &inserted)) return CVL_STRING_SET_NO_MEMORY;
  return inserted ? CVL_STRING_SET_DONE : CVL_STRING_SET_PRESENT;
}

bool CvlStringSetContains(const CvlStringSet* s, const char* name) {
  return CvlHashMapFindCStr(&s->map, name ? name : "") != nullptr;
}

int CvlStringSetReplace(CvlStringSet* s, const char* name) {
  // Removing and inserting again leaves the same set; keeping the node
  // also keeps the name when memory runs out.
  return CvlStringSetInsert(s, name) == CVL_STRING_SET_NO_MEMORY ? CVL_STRING_SET_NO_MEMORY : CVL_STRING_SET_DONE;
}

int CvlStringSetRemove(CvlStringSet* s, const char* name) {
  if (CvlHashMapNode* node = CvlHashMapFindCStr(&s->map, name ? name : "")) CvlHashMapErase(&s->map, node);
  return CVL_STRING_SET_DONE;
}
