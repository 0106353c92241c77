/*
 * Adapts the cipher record to the shared cvl_srtp helpers, which do the building, copying and
 * storing of text. Each text operation comes in two forms: one passes on a CvlString's data and
 * stored length, the other measures a C string with TextLength first. The mode is optional, so its
 * getters consult hasMode, while the method is handed out unconditionally.
 */
#include "conference/media/CvlEncryption.h"

#include "conference/media/CvlSrtpSettingOps.h"

CvlEncryption* CvlEncryptionConstructCStr(CvlEncryption* e, const char* method, CvlAllocator* allocator) {
  return cvl_srtp::Construct(e, method, cvl_srtp::TextLength(method), allocator);
}

CvlEncryption* CvlEncryptionConstruct(CvlEncryption* e, const CvlString* method, CvlAllocator* allocator) {
  return cvl_srtp::Construct(e, method->data, method->length, allocator);
}

CvlEncryption* CvlEncryptionConstructCopy(CvlEncryption* e, const CvlEncryption* source) {
  return cvl_srtp::ConstructCopy(e, source);
}

CvlEncryption* CvlEncryptionAssign(CvlEncryption* e, const CvlEncryption* source) {
  return cvl_srtp::Assign(e, source);
}

void CvlEncryptionDestruct(CvlEncryption* e) { cvl_srtp::Destruct(e); }

bool CvlEncryptionSetMethod(CvlEncryption* e, const CvlString* method) {
  return cvl_srtp::Store(&e->method, method->data, method->length);
}

bool CvlEncryptionSetMethodCStr(CvlEncryption* e, const char* method) {
  return cvl_srtp::Store(&e->method, method, cvl_srtp::TextLength(method));
}

const CvlString* CvlEncryptionGetMethod(const CvlEncryption* e) { return &e->method; }

const char* CvlEncryptionGetMethodCStr(const CvlEncryption* e) { return CvlStringCStr(&e->method); }

bool CvlEncryptionSetMode(CvlEncryption* e, const CvlString* mode) {
  // Takes the whole record rather than just the string, because hasMode has to change together
  // with the text.
  return cvl_srtp::SetMode(e, mode->data, mode->length);
}

bool CvlEncryptionSetModeCStr(CvlEncryption* e, const char* mode) {
  return cvl_srtp::SetMode(e, mode, cvl_srtp::TextLength(mode));
}

const CvlString* CvlEncryptionGetMode(const CvlEncryption* e) { return e->hasMode ? &e->mode : nullptr; }

const char* CvlEncryptionGetModeCStr(const CvlEncryption* e) {
  return e->hasMode ? CvlStringCStr(&e->mode) : nullptr;
}

// Cannot fail and checks no range; the result only matches the other setters.
bool CvlEncryptionSetKeyLength(CvlEncryption* e, uint32_t keyLength) {
  e->keyLength = keyLength;
  return true;
}

uint32_t CvlEncryptionGetKeyLength(const CvlEncryption* e) { return e->keyLength; }
