/*
 * Keeps a connection's SRTP master keys in one vector and forwards copying, growth and release to
 * it, adding an allocator field and a checked index.
 */
#include "conference/media/CvlMediaKeyList.h"

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlAssert.h"

CvlMediaKeyList* CvlMediaKeyListConstruct(CvlMediaKeyList* l, CvlAllocator* allocator) {
  l->allocator = allocator ? allocator : CvlAllocatorDefault();
  CvlVector_CvlMediaKeyConstruct(&l->keys, l->allocator);
  return l;
}

CvlMediaKeyList* CvlMediaKeyListConstructCopy(CvlMediaKeyList* l, const CvlMediaKeyList* source) {
  if (!CvlVector_CvlMediaKeyConstructCopy(&l->keys, &source->keys)) return nullptr;
  // Set only after the keys were copied, so a failed copy leaves this field unwritten.
  l->allocator = source->allocator;
  return l;
}

CvlMediaKeyList* CvlMediaKeyListAssign(CvlMediaKeyList* l, const CvlMediaKeyList* source) {
  if (!CvlVector_CvlMediaKeyAssign(&l->keys, &source->keys)) return nullptr;
  l->allocator = source->allocator;
  return l;
}

void CvlMediaKeyListDestruct(CvlMediaKeyList* l) {
  CvlVector_CvlMediaKeyDestruct(&l->keys);
  l->allocator = nullptr;
}

const CvlVector_CvlMediaKey* CvlMediaKeyListGetKeys(const CvlMediaKeyList* l) { return &l->keys; }

size_t CvlMediaKeyListGetSize(const CvlMediaKeyList* l) { return CvlVector_CvlMediaKeySize(&l->keys); }

CvlMediaKey* CvlMediaKeyListAt(const CvlMediaKeyList* l, size_t index) {
  const size_t count = CvlVector_CvlMediaKeySize(&l->keys);
  // With three keys the indexes 0 to 2 pass; on an empty list even 0 is reported. The pointer
  // answered below leads into the list's own array, so writing through it changes the stored key
  // although the list is const.
  CVL_ASSERT(index < count, "CvlMediaKeyListAt", "CvlMediaKeyList");
  return l->keys.begin + index;
}

bool CvlMediaKeyListPushBack(CvlMediaKeyList* l, const CvlMediaKey* key) {
  return CvlVector_CvlMediaKeyPushBack(&l->keys, key);
}
