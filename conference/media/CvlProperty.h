#pragma once
// A named parameter of a media format, a feedback message or a media
// source: two kit strings and the allocator they came from. Plain record;
// storing operations answer NULL when memory runs out, with nothing left
// built. One thread at a time.

#include "platform/kit/CvlString.h"
#include "platform/kit/CvlVector.h"

struct CvlAllocator;

struct CvlProperty {
  CvlString name;
  CvlString value;
};

CvlProperty* CvlPropertyConstructCStr(CvlProperty* p, const char* name, const char* value, CvlAllocator* allocator);
// All three references are required (a missing one is reported through the
// kit's assertion report); the texts are copied with the name's allocator.
CvlProperty* CvlPropertyConstruct(CvlProperty* p, const CvlString* name, const CvlString* value);
CvlProperty* CvlPropertyConstructCopy(CvlProperty* p, const CvlProperty* source);
// On failure the destination is left destroyable.
CvlProperty* CvlPropertyAssign(CvlProperty* p, const CvlProperty* source);
void CvlPropertyDestruct(CvlProperty* p);
// Equal names and equal values, byte for byte.
bool CvlPropertyEqual(const CvlProperty* a, const CvlProperty* b);

CVL_VECTOR_DECLARE(CvlProperty);
