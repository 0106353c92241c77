#include "conference/media/CvlProperty.h"

#include "platform/kit/CvlAssert.h"

CvlProperty* CvlPropertyConstructCStr(CvlProperty* p, const char* name, const char* value, CvlAllocator* allocator) {
  if (!CvlStringConstructCStr(&p->name, name, allocator)) return nullptr;
  if (!CvlStringConstructCStr(&p->value, value, allocator)) {
    CvlStringDestruct(&p->name);
    return nullptr;
  }
  return p;
}

CvlProperty* CvlPropertyConstruct(CvlProperty* p, const CvlString* name, const CvlString* value) {
  if (!(p && name && value)) CvlAssertReport("p && name && value", "CvlPropertyConstruct", "Cvl/Signaling/CvlPropertyInline", __LINE__);
  // Through the texts, as the record's own form stores them.
  return CvlPropertyConstructCStr(p, CvlStringCStr(name), CvlStringCStr(value), name->allocator);
}

CvlProperty* CvlPropertyConstructCopy(CvlProperty* p, const CvlProperty* source) {
  if (!CvlStringConstructCopy(&p->name, &source->name)) return nullptr;
  if (!CvlStringConstructCopy(&p->value, &source->value)) {
    CvlStringDestruct(&p->name);
    return nullptr;
  }
  return p;
}

CvlProperty* CvlPropertyAssign(CvlProperty* p, const CvlProperty* source) {
  if (!CvlStringAssign(&p->name, &source->name)) return nullptr;
  if (!CvlStringAssign(&p->value, &source->value)) return nullptr;
  return p;
}

void CvlPropertyDestruct(CvlProperty* p) {
  CvlStringDestruct(&p->name);
  CvlStringDestruct(&p->value);
}

bool CvlPropertyEqual(const CvlProperty* a, const CvlProperty* b) {
  return CvlStringEqual(&a->name, &b->name) && CvlStringEqual(&a->value, &b->value);
}

CVL_VECTOR_DEFINE(CvlProperty, "CvlProperty")
