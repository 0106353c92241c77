#pragma once
// The SRTP master keys of a connection. Storing operations answer NULL
// (false) when memory runs out. One thread at a time.

#include <cstddef>

#include "conference/media/CvlMediaKey.h"

struct CvlAllocator;

struct CvlMediaKeyList {
  CvlVector_CvlMediaKey keys;
  CvlAllocator* allocator;
};

CvlMediaKeyList* CvlMediaKeyListConstruct(CvlMediaKeyList* l, CvlAllocator* allocator);
CvlMediaKeyList* CvlMediaKeyListConstructCopy(CvlMediaKeyList* l, const CvlMediaKeyList* source);
// On failure the destination stays destroyable.
CvlMediaKeyList* CvlMediaKeyListAssign(CvlMediaKeyList* l, const CvlMediaKeyList* source);
void CvlMediaKeyListDestruct(CvlMediaKeyList* l);

const CvlVector_CvlMediaKey* CvlMediaKeyListGetKeys(const CvlMediaKeyList* l);
size_t CvlMediaKeyListGetSize(const CvlMediaKeyList* l);
// The index must be below the size: another one is reported through the
// kit's assertion report.
CvlMediaKey* CvlMediaKeyListAt(const CvlMediaKeyList* l, size_t index);
bool CvlMediaKeyListPushBack(CvlMediaKeyList* l, const CvlMediaKey* key);
