/*
 * Keeps the method, mode and key and tag lengths of an SRTP authentication. The cvl_srtp helpers,
 * which also serve the cipher, handle the texts and the allocator, and the functions here add the
 * tag length. A record has to be constructed before any other call and destructed at the end,
 * since its texts are owned.
 */
#include "conference/media/CvlAuthentication.h"

#include "conference/media/CvlSrtpSettingOps.h"

CvlAuthentication* CvlAuthenticationConstructCStr(CvlAuthentication* a, const char* method, CvlAllocator* allocator) {
  if (!cvl_srtp::Construct(a, method, cvl_srtp::TextLength(method), allocator)) return nullptr;
  // Set only after the shared part is built; on failure the record is not usable and nothing more
  // is written to it.
  a->tagLength = 0;
  return a;
}

CvlAuthentication* CvlAuthenticationConstruct(CvlAuthentication* a, const CvlString* method, CvlAllocator* allocator) {
  if (!cvl_srtp::Construct(a, method->data, method->length, allocator)) return nullptr;
  a->tagLength = 0;
  return a;
}

CvlAuthentication* CvlAuthenticationConstructCopy(CvlAuthentication* a, const CvlAuthentication* source) {
  if (!cvl_srtp::ConstructCopy(a, source)) return nullptr;
  a->tagLength = source->tagLength;
  return a;
}

CvlAuthentication* CvlAuthenticationAssign(CvlAuthentication* a, const CvlAuthentication* source) {
  if (!cvl_srtp::Assign(a, source)) return nullptr;
  // Reached only when the shared part was assigned, so a failed assign leaves the old tag length
  // in place.
  a->tagLength = source->tagLength;
  return a;
}

void CvlAuthenticationDestruct(CvlAuthentication* a) {
  cvl_srtp::Destruct(a);
  // Back to 0, the value for a length not given.
  a->keyLength = 0;
  a->tagLength = 0;
}

bool CvlAuthenticationSetMethod(CvlAuthentication* a, const CvlString* method) {
  // Only the method text changes; the mode and both lengths stay as they were.
  return cvl_srtp::Store(&a->method, method->data, method->length);
}

bool CvlAuthenticationSetMethodCStr(CvlAuthentication* a, const char* method) {
  return cvl_srtp::Store(&a->method, method, cvl_srtp::TextLength(method));
}

const CvlString* CvlAuthenticationGetMethod(const CvlAuthentication* a) { return &a->method; }

const char* CvlAuthenticationGetMethodCStr(const CvlAuthentication* a) { return CvlStringCStr(&a->method); }

bool CvlAuthenticationSetMode(CvlAuthentication* a, const CvlString* mode) {
  return cvl_srtp::SetMode(a, mode->data, mode->length);
}

bool CvlAuthenticationSetModeCStr(CvlAuthentication* a, const char* mode) {
  return cvl_srtp::SetMode(a, mode, cvl_srtp::TextLength(mode));
}

const CvlString* CvlAuthenticationGetMode(const CvlAuthentication* a) { return &a->mode; }

const char* CvlAuthenticationGetModeCStr(const CvlAuthentication* a) { return CvlStringCStr(&a->mode); }

bool CvlAuthenticationSetKeyLength(CvlAuthentication* a, uint32_t keyLength) {
  // Nothing is allocated, so this cannot fail, and the value is stored without a range check.
  a->keyLength = keyLength;
  return true;
}

uint32_t CvlAuthenticationGetKeyLength(const CvlAuthentication* a) { return a->keyLength; }

bool CvlAuthenticationSetTagLength(CvlAuthentication* a, uint32_t tagLength) {
  a->tagLength = tagLength;
  return true;
}

uint32_t CvlAuthenticationGetTagLength(const CvlAuthentication* a) { return a->tagLength; }
