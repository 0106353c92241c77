#pragma once
// The steps CvlEncryption and CvlAuthentication share: both hold a method,
// a mode with its hasMode flag, a key length and an allocator, and differ
// only in what else they carry. Private to the two records.

#include <cstddef>
#include <string>

#include "platform/kit/CvlString.h"

namespace cvl_srtp {

template <typename R>
R* Construct(R* r, const char* method, size_t length, CvlAllocator* allocator) {
  if (!CvlStringConstructBytes(&r->method, method, length, allocator)) return nullptr;
  CvlStringConstruct(&r->mode, allocator);
  r->hasMode = false;
  r->keyLength = 0;
  r->allocator = r->method.allocator;
  return r;
}

template <typename R>
void CopyNumbers(R* r, const R* source) {
  r->keyLength = source->keyLength;
  r->hasMode = source->hasMode;
  r->allocator = source->allocator;
}

template <typename R>
R* ConstructCopy(R* r, const R* source) {
  if (!CvlStringConstructCopy(&r->method, &source->method)) return nullptr;
  if (!CvlStringConstructCopy(&r->mode, &source->mode)) {
    CvlStringDestruct(&r->method);
    return nullptr;
  }
  CopyNumbers(r, source);
  return r;
}

template <typename R>
R* Assign(R* r, const R* source) {
  if (!CvlStringAssign(&r->method, &source->method) || !CvlStringAssign(&r->mode, &source->mode)) return nullptr;
  CopyNumbers(r, source);
  return r;
}

template <typename R>
void Destruct(R* r) {
  CvlStringDestruct(&r->method);
  CvlStringDestruct(&r->mode);
  r->hasMode = false;
}

inline bool Store(CvlString* s, const char* text, size_t length) {
  return CvlStringAssignBytes(s, text, length) != nullptr;
}

template <typename R>
bool SetMode(R* r, const char* text, size_t length) {
  if (!Store(&r->mode, text, length)) return false;
  r->hasMode = true;
  return true;
}

inline size_t TextLength(const char* text) { return text ? std::char_traits<char>::length(text) : 0; }

}  // namespace cvl_srtp
