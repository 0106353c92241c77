#pragma once
// The kit string: 8-bit bytes with a length (NUL bytes allowed, so it also
// holds binary data such as SRTP keys), always followed by a NUL in storage,
// and the allocator its storage came from. Storing operations give NULL or
// false when memory runs out; the string is then left as it was (a failed
// construction leaves an empty string that may be destructed). One thread at
// a time per string.

#include <cstddef>
#include <cstdint>

struct CvlAllocator;

struct CvlString {
  char* data;         // NULL while nothing was ever stored
  uint32_t length;
  uint32_t capacity;  // bytes of data, the terminating NUL included
  CvlAllocator* allocator;
};

CvlString* CvlStringConstruct(CvlString* s, CvlAllocator* allocator);
CvlString* CvlStringConstructCStr(CvlString* s, const char* text, CvlAllocator* allocator);
CvlString* CvlStringConstructBytes(CvlString* s, const void* bytes, size_t count, CvlAllocator* allocator);
// Copies with the source's allocator.
CvlString* CvlStringConstructCopy(CvlString* s, const CvlString* source);
void CvlStringDestruct(CvlString* s);

// s takes source's bytes and allocator.
CvlString* CvlStringAssign(CvlString* s, const CvlString* source);
CvlString* CvlStringAssignCStr(CvlString* s, const char* text);
CvlString* CvlStringAssignBytes(CvlString* s, const void* bytes, size_t count);
// Room for at least count bytes without another allocation.
bool CvlStringReserve(CvlString* s, size_t count);
// Shortens, or grows with NUL bytes.
bool CvlStringResize(CvlString* s, size_t count);
void CvlStringClear(CvlString* s);
bool CvlStringAppendCStr(CvlString* s, const char* text);
bool CvlStringAppendBytes(CvlString* s, const void* bytes, size_t count);
bool CvlStringAppendString(CvlString* s, const CvlString* other);
bool CvlStringAppendFormat(CvlString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Removes the first count bytes (all of them when count is larger).
void CvlStringEraseFront(CvlString* s, size_t count);
// Exchanges bytes and allocators.
void CvlStringSwap(CvlString* a, CvlString* b);

// The text, "" when empty.
const char* CvlStringCStr(const CvlString* s);
uint32_t CvlStringLength(const CvlString* s);

bool CvlStringEqual(const CvlString* a, const CvlString* b);
// Bytes (unsigned) over the shorter length, then the shorter first.
bool CvlStringLess(const CvlString* a, const CvlString* b);
// <0, 0, >0 in the order of CvlStringLess.
int CvlStringCompare(const CvlString* a, const CvlString* b);
// The same order against a C text; 0 when equal.
int CvlStringCompareCStr(const CvlString* s, const char* text);
// h = h * 33 + (signed byte), from 0, over every byte.
uint32_t CvlStringHash(const CvlString* s);

// ASCII case-insensitive comparison (A-Z only); 0 when equal.
int CvlStrCaseCmpAscii(const char* a, const char* b);
