/*
 * Implements a byte string that owns one block from its allocator. Operations that lengthen the
 * text pass through Grow, which replaces the block only after the new one is allocated, so a
 * failure leaves the old text in place. Length and capacity are kept so that length is below
 * capacity whenever there is a block, with a NUL after the last byte. Comparison and hashing work
 * on the stored length and do not stop at a NUL byte.
 */
#include "platform/kit/CvlString.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Text.h"
#include "platform/kit/CvlAllocator.h"

namespace {

// One below the 32-bit limit, so that the capacity, which includes the NUL, still fits in a
// uint32_t.
constexpr size_t kMaxLength = UINT32_MAX - 1;

// Makes room for count bytes plus the NUL; grows geometrically.
bool Grow(CvlString* s, size_t count) {
  if (count > kMaxLength) return false;
  // Strictly less, because the NUL needs a byte too: a capacity of 16 holds 15 bytes of text.
  if (s->data && count < s->capacity) return true;
  // With capacity 16, a count of 16 gives 32 and a count of 100 gives 101. A first small string
  // gets 16. Doubling keeps the cost of many small appends low.
  size_t capacity = static_cast<size_t>(s->capacity) * 2;
  if (capacity < count + 1) capacity = count + 1;
  if (capacity < 16) capacity = 16;
  if (capacity > kMaxLength + 1) capacity = kMaxLength + 1;
  auto* data = static_cast<char*>(CvlAlloc(s->allocator, capacity));
  if (!data) return false;
  if (s->data) std::memcpy(data, s->data, s->length);
  data[s->length] = '\0';
  // The old block goes only after its bytes are copied, and it is returned with the capacity it
  // was allocated with.
  CvlFree(s->allocator, s->data, s->capacity);
  s->data = data;
  s->capacity = static_cast<uint32_t>(capacity);
  return true;
}

// The shared prefix decides first, then the length: "ab" sorts before "abc", but "b" sorts after
// "abc". An empty side skips memcmp, as its pointer may be null.
int CompareBytes(const char* a, size_t na, const char* b, size_t nb) {
  const size_t n = na < nb ? na : nb;
  const int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

}  // namespace

CvlString* CvlStringConstruct(CvlString* s, CvlAllocator* allocator) {
  s->data = nullptr;
  s->length = 0;
  s->capacity = 0;
  s->allocator = allocator ? allocator : CvlAllocatorDefault();
  return s;
}

CvlString* CvlStringConstructCStr(CvlString* s, const char* text, CvlAllocator* allocator) {
  return CvlStringConstructBytes(s, text, text ? std::strlen(text) : 0, allocator);
}

CvlString* CvlStringConstructBytes(CvlString* s, const void* bytes, size_t count, CvlAllocator* allocator) {
  CvlStringConstruct(s, allocator);
  return CvlStringAppendBytes(s, bytes, count) ? s : nullptr;
}

CvlString* CvlStringConstructCopy(CvlString* s, const CvlString* source) {
  return CvlStringConstructBytes(s, source->data, source->length, source->allocator);
}

// The allocator stays set, so the emptied string can be filled again.
void CvlStringDestruct(CvlString* s) {
  CvlFree(s->allocator, s->data, s->capacity);
  s->data = nullptr;
  s->length = 0;
  s->capacity = 0;
}

CvlString* CvlStringAssign(CvlString* s, const CvlString* source) {
  if (s == source) return s;
  // With one allocator the block of s can be reused. Otherwise a full copy is built first and
  // swapped in, so a failure leaves s alone, and fresh then returns the old block to the allocator
  // it came from.
  if (s->allocator == source->allocator) return CvlStringAssignBytes(s, source->data, source->length);
  CvlString fresh;
  if (!CvlStringConstructCopy(&fresh, source)) return nullptr;
  CvlStringSwap(s, &fresh);
  CvlStringDestruct(&fresh);
  return s;
}

CvlString* CvlStringAssignCStr(CvlString* s, const char* text) {
  return CvlStringAssignBytes(s, text, text ? std::strlen(text) : 0);
}

CvlString* CvlStringAssignBytes(CvlString* s, const void* bytes, size_t count) {
  if (count == 0) {
    CvlStringClear(s);
    return s;
  }
  // A range inside the text of s is no longer than the text, so Grow keeps the block and the
  // source stays valid.
  if (!Grow(s, count)) return nullptr;
  // The source may lie inside s itself.
  if (count) std::memmove(s->data, bytes, count);
  s->length = static_cast<uint32_t>(count);
  s->data[count] = '\0';
  return s;
}

bool CvlStringReserve(CvlString* s, size_t count) { return Grow(s, count); }

bool CvlStringResize(CvlString* s, size_t count) {
  if (count > s->length) {
    if (!Grow(s, count)) return false;
    std::memset(s->data + s->length, 0, count - s->length);
  }
  // Shortening keeps the block for later use. Without a block the count can only be 0 here, and
  // data stays null.
  s->length = static_cast<uint32_t>(count);
  if (s->data) s->data[count] = '\0';
  return true;
}

void CvlStringClear(CvlString* s) { CvlStringResize(s, 0); }

bool CvlStringAppendCStr(CvlString* s, const char* text) {
  return CvlStringAppendBytes(s, text, text ? std::strlen(text) : 0);
}

bool CvlStringAppendBytes(CvlString* s, const void* bytes, size_t count) {
  // An empty string costs nothing until it holds a byte.
  if (count == 0) return true;
  // Subtracting from the limit cannot wrap, whereas adding count to the length first could.
  if (count > kMaxLength - s->length) return false;
  const size_t total = s->length + count;
  // Appending part of s to itself must survive the reallocation.
  const bool inside = s->data && bytes >= s->data && bytes < s->data + s->length;
  const size_t offset = inside ? static_cast<const char*>(bytes) - s->data : 0;
  if (!Grow(s, total)) return false;
  if (inside) bytes = s->data + offset;
  if (count) std::memmove(s->data + s->length, bytes, count);
  s->length = static_cast<uint32_t>(total);
  s->data[total] = '\0';
  return true;
}

bool CvlStringAppendString(CvlString* s, const CvlString* other) {
  return CvlStringAppendBytes(s, other->data, other->length);
}

bool CvlStringAppendFormat(CvlString* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  bool ok = needed >= 0 && static_cast<size_t>(needed) <= kMaxLength - s->length &&
            Grow(s, s->length + static_cast<size_t>(needed));
  if (ok) {
    // One byte more than needed, for the NUL that vsnprintf writes. Appending 42 with %d to a text
    // of length 3 measures 2, writes 3 bytes at offset 3 and ends with length 5.
    std::vsnprintf(s->data + s->length, static_cast<size_t>(needed) + 1, format, again);
    s->length += static_cast<uint32_t>(needed);
  }
  va_end(again);
  return ok;
}

void CvlStringEraseFront(CvlString* s, size_t count) {
  if (count >= s->length) {
    CvlStringResize(s, 0);
    return;
  }
  // The ranges may overlap: removing 4 of 10 bytes moves 6 bytes down by 4.
  std::memmove(s->data, s->data + count, s->length - count);
  s->length -= static_cast<uint32_t>(count);
  s->data[s->length] = '\0';
}

void CvlStringSwap(CvlString* a, CvlString* b) {
  CvlString t = *a;
  *a = *b;
  *b = t;
}

const char* CvlStringCStr(const CvlString* s) { return s->data ? s->data : ""; }

uint32_t CvlStringLength(const CvlString* s) { return s->length; }

bool CvlStringEqual(const CvlString* a, const CvlString* b) {
  return a->length == b->length && (a->length == 0 || std::memcmp(a->data, b->data, a->length) == 0);
}

bool CvlStringLess(const CvlString* a, const CvlString* b) { return CvlStringCompare(a, b) < 0; }

int CvlStringCompare(const CvlString* a, const CvlString* b) {
  return CompareBytes(a->data, a->length, b->data, b->length);
}

int CvlStringCompareCStr(const CvlString* s, const char* text) {
  if (!text) text = "";
  return CompareBytes(s->data, s->length, text, std::strlen(text));
}

uint32_t CvlStringHash(const CvlString* s) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < s->length; ++i) {
    // Bytes from 0x80 up are sign-extended, so 0xFF adds -1 modulo 2^32; reading them as unsigned
    // would change the hash of such text. "ab" gives 97 * 33 + 98 = 3299.
    h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(s->data[i])));
  }
  return h;
}

int CvlStrCaseCmpAscii(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Stops at the first difference or when both texts end. Neither pointer may be null.
    const int ca = static_cast<unsigned char>(plat::text::AsciiLower(*a));
    const int cb = static_cast<unsigned char>(plat::text::AsciiLower(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}
