#pragma once
// The kit's list of strings, CvlVector_CvlString (operations in CvlVector.h).
#include "platform/kit/CvlString.h"
#include "platform/kit/CvlVector.h"

CVL_VECTOR_DECLARE(CvlString);

// Appends a copy of the text made with the list's allocator.
bool CvlVector_CvlStringPushBackCStr(CvlVector_CvlString* x, const char* text);
