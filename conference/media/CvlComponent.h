#pragma once
// One transport component of a connection (RTP or RTCP): its candidate
// addresses and, when SRTP is on, its cipher and authentication, owned
// through the component's allocator. Storing operations answer NULL
// (false) when memory runs out; a component is then still destroyable and
// holds nothing half-copied. One thread at a time.

#include <cstdint>

#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlVector.h"

struct CvlAllocator;
struct CvlAuthentication;
struct CvlEncryption;

enum CvlComponentId : uint32_t { CVL_COMPONENT_RTP = 0, CVL_COMPONENT_RTCP = 1 };

struct CvlComponent {
  uint32_t id;
  CvlAuthentication* authentication;  // owned, or NULL
  CvlEncryption* encryption;          // owned, or NULL
  CvlVector_CvlTransportAddress addresses;
  CvlAllocator* allocator;
};

// addresses may be NULL (an empty list).
CvlComponent* CvlComponentConstruct(CvlComponent* c, uint32_t id, const CvlVector_CvlTransportAddress* addresses,
                                    CvlAllocator* allocator);
// NULL when any part cannot be copied; nothing is then left built.
CvlComponent* CvlComponentConstructCopy(CvlComponent* c, const CvlComponent* source);
// NULL when any part cannot be copied; the destination stays destroyable.
CvlComponent* CvlComponentAssign(CvlComponent* c, const CvlComponent* source);
void CvlComponentDestruct(CvlComponent* c);

uint32_t CvlComponentGetId(const CvlComponent* c);
bool CvlComponentSetId(CvlComponent* c, uint32_t id);
bool CvlComponentSetAddresses(CvlComponent* c, const CvlVector_CvlTransportAddress* addresses);
bool CvlComponentAddAddress(CvlComponent* c, const CvlTransportAddress* address);

// Creates the cipher with the method when there is none, else replaces its
// method; stores the mode when given (setting hasMode) and the key length.
// False when the record, the method or the mode cannot be stored; a cipher
// the call created is then dropped again.
bool CvlComponentSetEncryption(CvlComponent* c, const char* method, const char* mode, uint32_t keyLength);
bool CvlComponentSetEncryptionFromStrings(CvlComponent* c, const CvlString* method, const CvlString* mode,
                                          uint32_t keyLength);
// The same for the authentication, with its tag length.
bool CvlComponentSetAuthentication(CvlComponent* c, const char* method, const char* mode, uint32_t keyLength,
                                   uint32_t tagLength);
bool CvlComponentSetAuthenticationFromStrings(CvlComponent* c, const CvlString* method, const CvlString* mode,
                                              uint32_t keyLength, uint32_t tagLength);

CvlEncryption* CvlComponentGetEncryption(CvlComponent* c);
const CvlEncryption* CvlComponentGetEncryptionConst(const CvlComponent* c);
CvlAuthentication* CvlComponentGetAuthentication(CvlComponent* c);
const CvlAuthentication* CvlComponentGetAuthenticationConst(const CvlComponent* c);
// NULL without the sub-record; numbers 0 without it.
const char* CvlComponentGetEncryptionMethodCStr(const CvlComponent* c);
const CvlString* CvlComponentGetEncryptionMode(const CvlComponent* c);   // NULL also while no mode was set
const char* CvlComponentGetEncryptionModeCStr(const CvlComponent* c);    // likewise
uint32_t CvlComponentGetEncryptionKeyLength(const CvlComponent* c);
const char* CvlComponentGetAuthenticationMethodCStr(const CvlComponent* c);
const CvlString* CvlComponentGetAuthenticationMode(const CvlComponent* c);  // "" while no mode was set
const char* CvlComponentGetAuthenticationModeCStr(const CvlComponent* c);
uint32_t CvlComponentGetAuthenticationKeyLength(const CvlComponent* c);
uint32_t CvlComponentGetAuthenticationTagLength(const CvlComponent* c);

// Entries compare by id and address lists; cipher and authentication take
// no part.
CVL_VECTOR_DECLARE(CvlComponent);
