/*
 * Manages a named feedback kind with its attribute list, and filters lists of them by name.
 * Construction and copying build the name first and then the attributes, so a failed attribute
 * copy has just the name to undo.
 */
#include "conference/media/CvlFeedbackMessage.h"

#include "conference/media/CvlListKeepIf.h"

CvlFeedbackMessage* CvlFeedbackMessageConstructCStr(CvlFeedbackMessage* m, const char* name, CvlAllocator* allocator) {
  if (!CvlStringConstructCStr(&m->name, name, allocator)) return nullptr;
  CvlVector_CvlPropertyConstruct(&m->attributes, allocator);
  // Taken from the constructed name rather than from the parameter, so the record and its name
  // agree on the allocator.
  m->allocator = m->name.allocator;
  return m;
}

CvlFeedbackMessage* CvlFeedbackMessageConstructCopy(CvlFeedbackMessage* m, const CvlFeedbackMessage* source) {
  if (!CvlStringConstructCopy(&m->name, &source->name)) return nullptr;
  if (!CvlVector_CvlPropertyConstructCopy(&m->attributes, &source->attributes)) {
    CvlStringDestruct(&m->name);
    return nullptr;
  }
  m->allocator = source->allocator;
  return m;
}

CvlFeedbackMessage* CvlFeedbackMessageAssign(CvlFeedbackMessage* m, const CvlFeedbackMessage* source) {
  if (!CvlStringAssign(&m->name, &source->name)) return nullptr;
  // A failure here leaves the new name beside attributes that are not the source's; the record is
  // then fit only for destruction or another assignment.
  if (!CvlVector_CvlPropertyAssign(&m->attributes, &source->attributes)) return nullptr;
  m->allocator = source->allocator;
  return m;
}

void CvlFeedbackMessageDestruct(CvlFeedbackMessage* m) {
  CvlStringDestruct(&m->name);
  CvlVector_CvlPropertyDestruct(&m->attributes);
}

const char* CvlFeedbackMessageGetNameCStr(const CvlFeedbackMessage* m) { return CvlStringCStr(&m->name); }

bool CvlFeedbackMessageSetAttributes(CvlFeedbackMessage* m, const CvlVector_CvlProperty* attributes) {
  return CvlVector_CvlPropertyAssign(&m->attributes, attributes) != nullptr;
}

namespace {
// No entry equals another, so only two empty lists compare equal.
bool CvlFeedbackMessageEqual(const CvlFeedbackMessage*, const CvlFeedbackMessage*) { return false; }
}  // namespace

CVL_VECTOR_DEFINE(CvlFeedbackMessage, "CvlFeedbackMessage")

void CvlFeedbackMessageListRemoveIf(CvlVector_CvlFeedbackMessage* list, const CvlVector_CvlFeedbackMessage* accepted) {
  // Despite the function's name, a match keeps the entry. With "nack" and "ccm fir" in the list
  // and "NACK" accepted, only "nack" stays; an empty accepted list removes everything.
  CvlListKeepIf(list, CvlVector_CvlFeedbackMessageErase, [accepted](const CvlFeedbackMessage* entry) {
    for (const CvlFeedbackMessage* a = accepted->begin; a != accepted->end; ++a) {
      if (CvlStrCaseCmpAscii(CvlStringCStr(&entry->name), CvlStringCStr(&a->name)) == 0) return true;
    }
    return false;
  });
}
