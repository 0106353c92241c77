/*
 * Gives plain numbers the entry operations a kit list needs; copy and assign cannot fail, so they
 * never return NULL.
 */
#include "platform/kit/CvlUInt32.h"

CvlUInt32* CvlUInt32ConstructCopy(CvlUInt32* value, const CvlUInt32* source) {
  *value = *source;
  return value;
}

CvlUInt32* CvlUInt32Assign(CvlUInt32* value, const CvlUInt32* source) {
  *value = *source;
  return value;
}

void CvlUInt32Destruct(CvlUInt32*) {}

bool CvlUInt32Equal(const CvlUInt32* a, const CvlUInt32* b) { return *a == *b; }

CVL_VECTOR_DEFINE(CvlUInt32, "CvlUInt32")
