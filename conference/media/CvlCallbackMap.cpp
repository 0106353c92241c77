/*
 * Keeps callbacks under their names in a string hash map and calls them by name. Each map node
 * points to a separately allocated entry that owns its copy of the name, so the map functions here
 * free the entry themselves whenever a node is emptied, replaced or erased. Add, Replace, Remove
 * and Invoke look a NULL name up as the empty one.
 */
#include "conference/media/CvlCallbackMap.h"

#include "platform/kit/CvlAllocator.h"

namespace {

CvlCallbackMapEntry* NewEntry(CvlCallbackMap* m, const char* name, CvlCallbackMapCallback callback, void* userData) {
  auto* e = static_cast<CvlCallbackMapEntry*>(CvlAlloc(m->allocator, sizeof(CvlCallbackMapEntry)));
  if (!e) return nullptr;
  if (!CvlStringConstructCStr(&e->name, name, m->allocator)) {
    CvlFree(m->allocator, e, sizeof(CvlCallbackMapEntry));
    return nullptr;
  }
  e->callback = callback;
  e->userData = userData;
  // The entry remembers its allocator so that DeleteEntry can free it without the map at hand.
  e->allocator = m->allocator;
  return e;
}

void DeleteEntry(CvlCallbackMapEntry* e) {
  CvlAllocator* allocator = e->allocator;
  CvlStringDestruct(&e->name);
  CvlFree(allocator, e, sizeof(CvlCallbackMapEntry));
}

bool DeleteNodeEntry(CvlHashMap*, CvlHashMapNode* node, void*) {
  DeleteEntry(static_cast<CvlCallbackMapEntry*>(node->value));
  return true;
}

struct Names {
  CvlVector_CvlString* list;
  bool ok;
};

bool AppendName(CvlHashMap*, CvlHashMapNode* node, void* user) {
  auto* names = static_cast<Names*>(user);
  // Each append overwrites ok, so the walk has to end on a false answer for a failure to reach the
  // caller.
  names->ok = CvlVector_CvlStringPushBack(names->list, &static_cast<CvlCallbackMapEntry*>(node->value)->name);
  return names->ok;
}

}  // namespace

CvlCallbackMap* CvlCallbackMapConstruct(CvlCallbackMap* m, CvlAllocator* allocator) {
  m->allocator = allocator ? allocator : CvlAllocatorDefault();
  return CvlHashMapConstruct(&m->map, CVL_HASH_KEY_STRING, false, 0, m->allocator, nullptr) ? m : nullptr;
}

void CvlCallbackMapDestruct(CvlCallbackMap* m) {
  // The entries go first, while the nodes that lead to them still exist.
  CvlHashMapWalk(&m->map, DeleteNodeEntry, nullptr);
  CvlHashMapDestruct(&m->map);
}

int CvlCallbackMapAdd(CvlCallbackMap* m, const char* name, CvlCallbackMapCallback callback, void* userData) {
  if (CvlHashMapFindCStr(&m->map, name ? name : "")) return CVL_CALLBACK_MAP_PRESENT;
  CvlCallbackMapEntry* e = NewEntry(m, name, callback, userData);
  if (!e) return CVL_CALLBACK_MAP_NO_MEMORY;
  if (!CvlHashMapInsertString(&m->map, &e->name, e, nullptr)) {
    // The map did not take the entry, so it is still owned here and would leak otherwise.
    DeleteEntry(e);
    return CVL_CALLBACK_MAP_NO_MEMORY;
  }
  return CVL_CALLBACK_MAP_DONE;
}

int CvlCallbackMapReplace(CvlCallbackMap* m, const char* name, CvlCallbackMapCallback callback, void* userData) {
  CvlHashMapNode* node = CvlHashMapFindCStr(&m->map, name ? name : "");
  if (!node) return CvlCallbackMapAdd(m, name, callback, userData);
  // The new entry is built before the old one goes, so a failure keeps it.
  CvlCallbackMapEntry* e = NewEntry(m, name, callback, userData);
  if (!e) return CVL_CALLBACK_MAP_NO_MEMORY;
  DeleteEntry(static_cast<CvlCallbackMapEntry*>(node->value));
  // The node stays where it is and only its value changes, so replacing needs no insert that could
  // fail.
  node->value = e;
  return CVL_CALLBACK_MAP_DONE;
}

int CvlCallbackMapRemove(CvlCallbackMap* m, const char* name) {
  if (CvlHashMapNode* node = CvlHashMapFindCStr(&m->map, name ? name : "")) {
    DeleteEntry(static_cast<CvlCallbackMapEntry*>(node->value));
    CvlHashMapErase(&m->map, node);
  }
  return CVL_CALLBACK_MAP_DONE;
}

bool CvlCallbackMapInvoke(CvlCallbackMap* m, const char* name, void* argument1, void* argument2, void* context) {
  CvlHashMapNode* node = CvlHashMapFindCStr(&m->map, name ? name : "");
  if (!node) return false;
  const auto* e = static_cast<const CvlCallbackMapEntry*>(node->value);
  if (!e->callback) return true;
  // The name passed on is the entry's own text, good only as long as the entry lives.
  return e->callback(CvlStringCStr(&e->name), argument1, argument2, e->userData, context);
}

bool CvlCallbackMapAppendNames(const CvlCallbackMap* m, CvlVector_CvlString* names) {
  // Starting with true makes an empty map a success. After a failure the names already appended
  // stay in the list.
  Names walk{names, true};
  CvlHashMapWalk(const_cast<CvlHashMap*>(&m->map), AppendName, &walk);
  return walk.ok;
}
