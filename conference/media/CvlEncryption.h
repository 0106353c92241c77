#pragma once
// The SRTP cipher of a transport component ("AES", mode "CM", 128 bits).
// Plain record; the mode is meaningful only while hasMode is set. Storing
// operations answer NULL (false) when memory runs out. One thread at a time.

#include <cstdint>

#include "platform/kit/CvlString.h"

struct CvlAllocator;

struct CvlEncryption {
  CvlString method;
  CvlString mode;
  bool hasMode;
  uint32_t keyLength;  // bits, 0: not given
  CvlAllocator* allocator;
};

// Method set, mode empty and absent, keyLength 0.
CvlEncryption* CvlEncryptionConstructCStr(CvlEncryption* e, const char* method, CvlAllocator* allocator);
CvlEncryption* CvlEncryptionConstruct(CvlEncryption* e, const CvlString* method, CvlAllocator* allocator);
CvlEncryption* CvlEncryptionConstructCopy(CvlEncryption* e, const CvlEncryption* source);
// On failure the destination stays destroyable.
CvlEncryption* CvlEncryptionAssign(CvlEncryption* e, const CvlEncryption* source);
void CvlEncryptionDestruct(CvlEncryption* e);

bool CvlEncryptionSetMethod(CvlEncryption* e, const CvlString* method);
bool CvlEncryptionSetMethodCStr(CvlEncryption* e, const char* method);
const CvlString* CvlEncryptionGetMethod(const CvlEncryption* e);
const char* CvlEncryptionGetMethodCStr(const CvlEncryption* e);
// Setting the mode sets hasMode; the getters answer NULL while it is clear.
bool CvlEncryptionSetMode(CvlEncryption* e, const CvlString* mode);
bool CvlEncryptionSetModeCStr(CvlEncryption* e, const char* mode);
const CvlString* CvlEncryptionGetMode(const CvlEncryption* e);
const char* CvlEncryptionGetModeCStr(const CvlEncryption* e);
bool CvlEncryptionSetKeyLength(CvlEncryption* e, uint32_t keyLength);
uint32_t CvlEncryptionGetKeyLength(const CvlEncryption* e);
