#pragma once
// A 32-bit unsigned number as a list entry: the entry operations of the
// kit's lists, and the list CvlVector_CvlUInt32.
#include <cstdint>

#include "platform/kit/CvlVector.h"

typedef uint32_t CvlUInt32;

CvlUInt32* CvlUInt32ConstructCopy(CvlUInt32* value, const CvlUInt32* source);
CvlUInt32* CvlUInt32Assign(CvlUInt32* value, const CvlUInt32* source);
void CvlUInt32Destruct(CvlUInt32* value);
bool CvlUInt32Equal(const CvlUInt32* a, const CvlUInt32* b);

CVL_VECTOR_DECLARE(CvlUInt32);
