/*
 * Holds an SRTP master key as three owned strings plus plain numbers, and keeps salt and key bytes
 * from lingering in freed memory. Constructors build salt, key and MKI in that order and undo the
 * earlier ones when a later one fails. Replacing a secret, singly or through assignment, makes the
 * new copy first and wipes the old bytes afterwards, so a failed allocation leaves the old key in
 * use. The secret getters hand out pointers into the record's own storage.
 */
#include "conference/media/CvlMediaKey.h"

#include <string.h>

namespace {

// Secret bytes never go back to the allocator readable.
void Wipe(CvlString* s) {
  // The whole capacity is cleared, not just the used length, and explicit_bzero is not optimized
  // away even though the storage is released next.
  if (s->data) explicit_bzero(s->data, s->capacity);
  CvlStringDestruct(s);
}

// Replaces *s with a fresh copy of the bytes, wiping the old storage (an
// in-place overwrite could leave a longer old secret's tail behind).
bool ReplaceSecret(CvlString* s, const void* bytes, size_t count, CvlAllocator* allocator) {
  CvlString fresh;
  if (!CvlStringConstructBytes(&fresh, bytes, count, allocator)) return false;
  // The source bytes were read before this wipe, so they may lie inside *s itself. The plain
  // assignment below hands fresh's storage to *s, which is why fresh is not destructed.
  Wipe(s);
  *s = fresh;
  return true;
}

void CopyNumbers(CvlMediaKey* k, const CvlMediaKey* source) {
  k->saltLength = source->saltLength;
  k->keyLength = source->keyLength;
  k->keyDerivationRate = source->keyDerivationRate;
  k->mkiLength = source->mkiLength;
  k->replayWindowSize = source->replayWindowSize;
  k->lifeTime = source->lifeTime;
  k->hasMki = source->hasMki;
  k->allocator = source->allocator;
}

}  // namespace

CvlMediaKey* CvlMediaKeyConstruct(CvlMediaKey* k, const void* salt, uint32_t saltLength, const void* key,
                                  uint32_t keyLength, CvlAllocator* allocator) {
  if (!CvlStringConstructBytes(&k->salt, salt, saltLength, allocator)) return nullptr;
  if (!CvlStringConstructBytes(&k->key, key, keyLength, allocator)) {
    Wipe(&k->salt);
    return nullptr;
  }
  CvlStringConstruct(&k->mki, allocator);
  k->saltLength = saltLength;
  k->keyLength = keyLength;
  k->keyDerivationRate = 0;
  k->hasMki = false;
  k->mkiLength = 0;
  k->replayWindowSize = 0;
  k->lifeTime = 0;
  k->allocator = k->salt.allocator;
  return k;
}

CvlMediaKey* CvlMediaKeyConstructCopy(CvlMediaKey* k, const CvlMediaKey* source) {
  if (!CvlStringConstructCopy(&k->salt, &source->salt)) return nullptr;
  if (!CvlStringConstructCopy(&k->key, &source->key)) {
    Wipe(&k->salt);
    return nullptr;
  }
  if (!CvlStringConstructCopy(&k->mki, &source->mki)) {
    Wipe(&k->key);
    Wipe(&k->salt);
    return nullptr;
  }
  CopyNumbers(k, source);
  return k;
}

CvlMediaKey* CvlMediaKeyAssign(CvlMediaKey* k, const CvlMediaKey* source) {
  if (k == source) return k;
  // All three copies are made before anything is replaced, so a failure
  // leaves k as it was rather than a salt of one key with another's key.
  CvlMediaKey fresh;
  if (!CvlMediaKeyConstructCopy(&fresh, source)) return nullptr;
  // fresh carries the source's numbers and allocator too, so k takes those over; its storage moves
  // to k and must not be released here.
  CvlMediaKeyDestruct(k);
  *k = fresh;
  return k;
}

void CvlMediaKeyDestruct(CvlMediaKey* k) {
  Wipe(&k->salt);
  Wipe(&k->key);
  CvlStringDestruct(&k->mki);
  k->hasMki = false;
  k->saltLength = 0;
  k->keyLength = 0;
  k->mkiLength = 0;
  k->keyDerivationRate = 0;
  k->lifeTime = 0;
}

bool CvlMediaKeySetSalt(CvlMediaKey* k, const void* salt, uint32_t length) {
  if (!ReplaceSecret(&k->salt, salt, length, k->salt.allocator)) return false;
  // Updated only once the bytes are in place, so after a failure the old salt and its old length
  // still match.
  k->saltLength = length;
  return true;
}

bool CvlMediaKeySetKey(CvlMediaKey* k, const void* key, uint32_t length) {
  if (!ReplaceSecret(&k->key, key, length, k->key.allocator)) return false;
  k->keyLength = length;
  return true;
}

// The bytes may contain zeros, so read them with CvlMediaKeyGetSaltLength, not as a C text. The
// pointer is dead once the salt is replaced or the key destructed.
const uint8_t* CvlMediaKeyGetSalt(const CvlMediaKey* k) {
  return reinterpret_cast<const uint8_t*>(CvlStringCStr(&k->salt));
}

uint32_t CvlMediaKeyGetSaltLength(const CvlMediaKey* k) { return k->saltLength; }

const uint8_t* CvlMediaKeyGetKey(const CvlMediaKey* k) {
  return reinterpret_cast<const uint8_t*>(CvlStringCStr(&k->key));
}

uint32_t CvlMediaKeyGetKeyLength(const CvlMediaKey* k) { return k->keyLength; }

bool CvlMediaKeySetMki(CvlMediaKey* k, const char* mki, uint32_t length) {
  // The length is the caller's number and is not measured from the text. A failed store hides an
  // earlier MKI too, since the getters look at hasMki first.
  k->mkiLength = length;
  k->hasMki = true;
  if (CvlStringAssignCStr(&k->mki, mki)) return true;
  // An MKI whose text is missing would name no key at all.
  k->hasMki = false;
  k->mkiLength = 0;
  return false;
}

const CvlString* CvlMediaKeyGetMki(const CvlMediaKey* k) { return k->hasMki ? &k->mki : nullptr; }

const char* CvlMediaKeyGetMkiCStr(const CvlMediaKey* k) { return k->hasMki ? CvlStringCStr(&k->mki) : nullptr; }

uint32_t CvlMediaKeyGetMkiLength(const CvlMediaKey* k) { return k->hasMki ? k->mkiLength : 0; }

bool CvlMediaKeySetKeyDerivationRate(CvlMediaKey* k, uint32_t rate) {
  k->keyDerivationRate = rate;
  return true;
}

uint32_t CvlMediaKeyGetKeyDerivationRate(const CvlMediaKey* k) { return k->keyDerivationRate; }

bool CvlMediaKeySetReplayWindowSize(CvlMediaKey* k, uint32_t size) {
  k->replayWindowSize = size;
  return true;
}

uint32_t CvlMediaKeyGetReplayWindowSize(const CvlMediaKey* k) { return k->replayWindowSize; }

bool CvlMediaKeySetLifeTime(CvlMediaKey* k, uint32_t lifeTime) {
  k->lifeTime = lifeTime;
  return true;
}

uint32_t CvlMediaKeyGetLifeTime(const CvlMediaKey* k) { return k->lifeTime; }

bool CvlMediaKeyEqual(const CvlMediaKey* a, const CvlMediaKey* b) {
  return CvlStringEqual(&a->salt, &b->salt) && CvlStringEqual(&a->key, &b->key);
}

CVL_VECTOR_DEFINE(CvlMediaKey, "CvlMediaKey")
