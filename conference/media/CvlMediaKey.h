#pragma once
// One SRTP master key: binary salt and key with their lengths, an optional
// MKI and the optional SRTP numbers. The salt and key are secrets: their
// bytes are wiped before their storage is freed or replaced, and nothing
// here logs. Storing operations answer NULL (false) when memory runs out,
// with nothing left built. One thread at a time.

#include <cstddef>
#include <cstdint>

#include "platform/kit/CvlString.h"
#include "platform/kit/CvlVector.h"

struct CvlAllocator;

struct CvlMediaKey {
  CvlString salt;  // bytes
  uint32_t saltLength;
  CvlString key;  // bytes
  uint32_t keyLength;
  uint32_t keyDerivationRate;  // 0: not given
  bool hasMki;
  CvlString mki;
  uint32_t mkiLength;
  uint32_t replayWindowSize;  // 0: not given
  uint32_t lifeTime;          // 0: not given
  CvlAllocator* allocator;
};

CvlMediaKey* CvlMediaKeyConstruct(CvlMediaKey* k, const void* salt, uint32_t saltLength, const void* key,
                                  uint32_t keyLength, CvlAllocator* allocator);
CvlMediaKey* CvlMediaKeyConstructCopy(CvlMediaKey* k, const CvlMediaKey* source);
// On failure the destination keeps its own values and stays destroyable.
CvlMediaKey* CvlMediaKeyAssign(CvlMediaKey* k, const CvlMediaKey* source);
void CvlMediaKeyDestruct(CvlMediaKey* k);

bool CvlMediaKeySetSalt(CvlMediaKey* k, const void* salt, uint32_t length);
bool CvlMediaKeySetKey(CvlMediaKey* k, const void* key, uint32_t length);
const uint8_t* CvlMediaKeyGetSalt(const CvlMediaKey* k);
uint32_t CvlMediaKeyGetSaltLength(const CvlMediaKey* k);
const uint8_t* CvlMediaKeyGetKey(const CvlMediaKey* k);
uint32_t CvlMediaKeyGetKeyLength(const CvlMediaKey* k);
// Stores the length, sets hasMki, then the text; false when the text could
// not be stored (the MKI is then absent).
bool CvlMediaKeySetMki(CvlMediaKey* k, const char* mki, uint32_t length);
// NULL (0) while hasMki is clear.
const CvlString* CvlMediaKeyGetMki(const CvlMediaKey* k);
const char* CvlMediaKeyGetMkiCStr(const CvlMediaKey* k);
uint32_t CvlMediaKeyGetMkiLength(const CvlMediaKey* k);
bool CvlMediaKeySetKeyDerivationRate(CvlMediaKey* k, uint32_t rate);
uint32_t CvlMediaKeyGetKeyDerivationRate(const CvlMediaKey* k);
bool CvlMediaKeySetReplayWindowSize(CvlMediaKey* k, uint32_t size);
uint32_t CvlMediaKeyGetReplayWindowSize(const CvlMediaKey* k);
bool CvlMediaKeySetLifeTime(CvlMediaKey* k, uint32_t lifeTime);
uint32_t CvlMediaKeyGetLifeTime(const CvlMediaKey* k);

// Equal salts and equal keys, byte for byte; MKI and numbers take no part.
bool CvlMediaKeyEqual(const CvlMediaKey* a, const CvlMediaKey* b);

CVL_VECTOR_DECLARE(CvlMediaKey);
