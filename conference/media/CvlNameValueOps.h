#pragma once
// The steps CvlProperty and CvlStringPair share: both are a name and a
// value string, built, copied and assigned name first; a failure of the
// value releases a name just built. Private to the two records.

#include <cstddef>
#include <string>

#include "platform/kit/CvlString.h"

namespace cvl_name_value {

template <typename R>
R* ConstructBytes(R* r, const char* name, size_t nameLength, const char* value, size_t valueLength,
                  CvlAllocator* allocator) {
  if (!CvlStringConstructBytes(&r->name, name, nameLength, allocator)) return nullptr;
  if (!CvlStringConstructBytes(&r->value, value, valueLength, allocator)) {
    CvlStringDestruct(&r->name);
    return nullptr;
  }
  return r;
}

template <typename R>
R* ConstructCopy(R* r, const R* source) {
  if (!CvlStringConstructCopy(&r->name, &source->name)) return nullptr;
  if (!CvlStringConstructCopy(&r->value, &source->value)) {
    CvlStringDestruct(&r->name);
    return nullptr;
  }
  return r;
}

template <typename R>
R* Assign(R* r, const R* source) {
  if (!CvlStringAssign(&r->name, &source->name) || !CvlStringAssign(&r->value, &source->value)) return nullptr;
  return r;
}

template <typename R>
void Destruct(R* r) {
  CvlStringDestruct(&r->name);
  CvlStringDestruct(&r->value);
}

template <typename R>
bool Equal(const R* a, const R* b) {
  return CvlStringEqual(&a->name, &b->name) && CvlStringEqual(&a->value, &b->value);
}

inline size_t Length(const char* text) { return text ? std::char_traits<char>::length(text) : 0; }

}  // namespace cvl_name_value
