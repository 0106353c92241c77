#pragma once
// The SRTP authentication of a transport component ("SHA-1", mode "HMAC",
// 160-bit key, 80-bit tag). Plain record. Unlike the cipher's, the mode
// getters answer the mode field whatever hasMode says; callers that need to
// know whether a mode was given test hasMode. Storing operations answer
// NULL (false) when memory runs out. One thread at a time.

#include <cstdint>

#include "platform/kit/CvlString.h"

struct CvlAllocator;

struct CvlAuthentication {
  CvlString method;
  CvlString mode;
  uint32_t keyLength;  // bits, 0: not given
  uint32_t tagLength;  // bits, 0: not given
  bool hasMode;
  CvlAllocator* allocator;
};

// Method set, mode empty and absent, both lengths 0.
CvlAuthentication* CvlAuthenticationConstructCStr(CvlAuthentication* a, const char* method, CvlAllocator* allocator);
CvlAuthentication* CvlAuthenticationConstruct(CvlAuthentication* a, const CvlString* method, CvlAllocator* allocator);
CvlAuthentication* CvlAuthenticationConstructCopy(CvlAuthentication* a, const CvlAuthentication* source);
// On failure the destination stays destroyable.
CvlAuthentication* CvlAuthenticationAssign(CvlAuthentication* a, const CvlAuthentication* source);
void CvlAuthenticationDestruct(CvlAuthentication* a);

bool CvlAuthenticationSetMethod(CvlAuthentication* a, const CvlString* method);
bool CvlAuthenticationSetMethodCStr(CvlAuthentication* a, const char* method);
const CvlString* CvlAuthenticationGetMethod(const CvlAuthentication* a);
const char* CvlAuthenticationGetMethodCStr(const CvlAuthentication* a);
// Setting the mode sets hasMode.
bool CvlAuthenticationSetMode(CvlAuthentication* a, const CvlString* mode);
bool CvlAuthenticationSetModeCStr(CvlAuthentication* a, const char* mode);
const CvlString* CvlAuthenticationGetMode(const CvlAuthentication* a);
const char* CvlAuthenticationGetModeCStr(const CvlAuthentication* a);
bool CvlAuthenticationSetKeyLength(CvlAuthentication* a, uint32_t keyLength);
uint32_t CvlAuthenticationGetKeyLength(const CvlAuthentication* a);
bool CvlAuthenticationSetTagLength(CvlAuthentication* a, uint32_t tagLength);
uint32_t CvlAuthenticationGetTagLength(const CvlAuthentication* a);
