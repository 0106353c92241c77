#pragma once
// One RTCP feedback kind its owner accepts, named as SDP writes it ("nack",
// "ccm fir", "abafb", "albr"), with further parameters. Plain record;
// storing operations answer NULL (false) when memory runs out, with nothing
// left built. One thread at a time.

#include "conference/media/CvlProperty.h"

struct CvlAllocator;

struct CvlFeedbackMessage {
  CvlString name;
  CvlVector_CvlProperty attributes;
  CvlAllocator* allocator;
};

CvlFeedbackMessage* CvlFeedbackMessageConstructCStr(CvlFeedbackMessage* m, const char* name, CvlAllocator* allocator);
CvlFeedbackMessage* CvlFeedbackMessageConstructCopy(CvlFeedbackMessage* m, const CvlFeedbackMessage* source);
// On failure the destination is left destroyable.
CvlFeedbackMessage* CvlFeedbackMessageAssign(CvlFeedbackMessage* m, const CvlFeedbackMessage* source);
void CvlFeedbackMessageDestruct(CvlFeedbackMessage* m);
// The name's text, "" when empty.
const char* CvlFeedbackMessageGetNameCStr(const CvlFeedbackMessage* m);
bool CvlFeedbackMessageSetAttributes(CvlFeedbackMessage* m, const CvlVector_CvlProperty* attributes);

// Feedback messages have no entry equality: two lists are equal only when
// both are empty.
CVL_VECTOR_DECLARE(CvlFeedbackMessage);

// Keeps only the entries whose name occurs in accepted (ASCII letters
// compared without case, attributes ignored), in their order.
void CvlFeedbackMessageListRemoveIf(CvlVector_CvlFeedbackMessage* list, const CvlVector_CvlFeedbackMessage* accepted);
