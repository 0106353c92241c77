#pragma once
// A name/value pair of strings (product identities in session signalling)
// and lists of pairs. Storing operations answer NULL (false) when memory
// runs out, with nothing left built. One thread at a time.

#include "platform/kit/CvlString.h"
#include "platform/kit/CvlVector.h"

struct CvlAllocator;

struct CvlStringPair {
  CvlString name;
  CvlString value;
  CvlAllocator* allocator;
};

CvlStringPair* CvlStringPairConstruct(CvlStringPair* p, const char* name, const char* value, CvlAllocator* allocator);
CvlStringPair* CvlStringPairConstructDefault(CvlStringPair* p, CvlAllocator* allocator);
CvlStringPair* CvlStringPairConstructFromStrings(CvlStringPair* p, const CvlString* name, const CvlString* value,
                                                 CvlAllocator* allocator);
// Copy and assign take the source's allocator.
CvlStringPair* CvlStringPairConstructCopy(CvlStringPair* p, const CvlStringPair* source);
CvlStringPair* CvlStringPairAssign(CvlStringPair* p, const CvlStringPair* source);
void CvlStringPairDestruct(CvlStringPair* p);
// By name, then by value, in kit string order.
bool CvlStringPairLess(const CvlStringPair* a, const CvlStringPair* b);
bool CvlStringPairEqual(const CvlStringPair* a, const CvlStringPair* b);

const CvlString* CvlStringPairGetName(const CvlStringPair* p);
const CvlString* CvlStringPairGetValue(const CvlStringPair* p);
// The text ("" when empty); NULL for a NULL pair.
const char* CvlStringPairGetNameCStr(const CvlStringPair* p);
const char* CvlStringPairGetValueCStr(const CvlStringPair* p);
// The kit-string setters answer the stored string, the text setters the
// stored text; NULL when it could not be stored.
const CvlString* CvlStringPairSetName(CvlStringPair* p, const CvlString* name);
const CvlString* CvlStringPairSetValue(CvlStringPair* p, const CvlString* value);
const char* CvlStringPairSetNameCStr(CvlStringPair* p, const char* name);
const char* CvlStringPairSetValueCStr(CvlStringPair* p, const char* value);

CVL_VECTOR_DECLARE(CvlStringPair);

// Some entry has an equal name and an equal value.
bool CvlVector_CvlStringPairContains(const CvlVector_CvlStringPair* list, const CvlStringPair* pair);
// Erases the first entry equal in both strings; true.
bool CvlVector_CvlStringPairRemove(CvlVector_CvlStringPair* list, const CvlStringPair* pair);
// Appends a copy unless an equal pair is there: true when present or
// appended, false when the append failed.
bool CvlVector_CvlStringPairAddUnique(CvlVector_CvlStringPair* list, const CvlStringPair* pair);
CvlAllocator* CvlVector_CvlStringPairGetAllocator(const CvlVector_CvlStringPair* list);
