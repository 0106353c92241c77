/*
 * Gives the name and value record its construct, copy, assign, destruct and compare operations by
 * passing each to the shared cvl_name_value helpers, and defines the list functions for it.
 */
#include "conference/media/CvlProperty.h"

#include "conference/media/CvlNameValueOps.h"
#include "platform/kit/CvlAssert.h"

CvlProperty* CvlPropertyConstructCStr(CvlProperty* p, const char* name, const char* value, CvlAllocator* allocator) {
  // The helper takes bytes with a count, so both texts are measured here.
  return cvl_name_value::ConstructBytes(p, name, cvl_name_value::Length(name), value, cvl_name_value::Length(value),
                                        allocator);
}

// The strings' recorded lengths are not used: both texts pass as C strings, so each ends at its
// first zero byte.
CvlProperty* CvlPropertyConstruct(CvlProperty* p, const CvlString* name, const CvlString* value) {
  if (!(p && name && value)) {
    CvlAssertReport("p && name && value", "CvlPropertyConstruct", "Cvl/Signaling/CvlPropertyInline", __LINE__);
  }
  // Through the texts, as the record's own form stores them.
  return CvlPropertyConstructCStr(p, CvlStringCStr(name), CvlStringCStr(value), name->allocator);
}

CvlProperty* CvlPropertyConstructCopy(CvlProperty* p, const CvlProperty* source) {
  return cvl_name_value::ConstructCopy(p, source);
}

CvlProperty* CvlPropertyAssign(CvlProperty* p, const CvlProperty* source) { return cvl_name_value::Assign(p, source); }

void CvlPropertyDestruct(CvlProperty* p) { cvl_name_value::Destruct(p); }

bool CvlPropertyEqual(const CvlProperty* a, const CvlProperty* b) { return cvl_name_value::Equal(a, b); }

CVL_VECTOR_DEFINE(CvlProperty, "CvlProperty")
