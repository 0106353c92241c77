/*
 * Generates the string vector's operations and adds an append that builds a temporary string from
 * C text.
 */
#include "platform/kit/CvlStringVector.h"

CVL_VECTOR_DEFINE(CvlString, "CvlString")

bool CvlVector_CvlStringPushBackCStr(CvlVector_CvlString* x, const char* text) {
  CvlString value;
  if (!CvlStringConstructCStr(&value, text, x->allocator)) return false;
  const bool ok = CvlVector_CvlStringPushBack(x, &value);
  CvlStringDestruct(&value);
  return ok;
}
