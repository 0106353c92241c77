/*
 * Keeps a malloc-managed buffer that construction, copying and assignment fill through Append,
 * which has Resize secure the room before it copies. A null buffer goes with zero capacity and is
 * still usable, since realloc on null allocates afresh.
 */
#include "utilities/CByteStorage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

char* AllocateDefault(size_t& capacity) {
  char* buffer = static_cast<char*>(std::malloc(CByteStorage::kGrowthStep));
  capacity = buffer ? CByteStorage::kGrowthStep : 0;
  return buffer;
}

}  // namespace

CByteStorage::CByteStorage() { buffer_ = AllocateDefault(capacity_); }

CByteStorage::CByteStorage(const void* bytes, size_t count) { Append(bytes, count); }

CByteStorage::CByteStorage(const char* text) {
  if (text) Append(text, std::strlen(text) + 1);
}

CByteStorage::CByteStorage(const CByteStorage& other) : CByteStorage() {
  Append(other.buffer_, other.length_);
}

CByteStorage& CByteStorage::operator=(const CByteStorage& other) {
  if (this == &other) return *this;
  // Only the length is reset, so the copy reuses the capacity already there.
  length_ = 0;
  if (other.buffer_) Append(other.buffer_, other.length_);
  return *this;
}

CByteStorage::~CByteStorage() { std::free(buffer_); }

bool CByteStorage::Append(const void* bytes, size_t count) {
  if (count == 0) return true;
  if (!bytes || count > SIZE_MAX - length_) return false;
  const size_t oldLength = length_;
  // Appending a part of this storage to itself: growing may move the source.
  const auto source = reinterpret_cast<std::uintptr_t>(bytes);
  const auto start = reinterpret_cast<std::uintptr_t>(buffer_);
  const bool inside = buffer_ && source >= start && source < start + capacity_;
  // Kept as an offset because the address in bytes goes stale once realloc moves the buffer.
  const size_t offset = inside ? source - start : 0;
  if (!Resize(oldLength + count)) return false;
  std::memmove(buffer_ + oldLength, inside ? buffer_ + offset : bytes, count);
  return true;
}

bool CByteStorage::Release() {
  std::free(buffer_);
  length_ = 0;
  buffer_ = AllocateDefault(capacity_);
  return true;
}

bool CByteStorage::Resize(size_t newLength) {
  if (newLength < length_) return false;
  if (newLength == length_) return true;
  // Lengths may come from a peer; a rounding that wraps around would
  // allocate a tiny buffer for a huge length.
  if (newLength > SIZE_MAX - (kGrowthStep - 1)) return false;
  // Rounds up to whole steps: 128 stays 128, 129 becomes 256.
  const size_t wanted = (newLength + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
  if (capacity_ >= wanted) {
    length_ = newLength;
    return true;
  }
  size_t newCapacity = wanted;
  char* grown = static_cast<char*>(std::realloc(buffer_, wanted));
  if (!grown) {
    // A failed realloc leaves the old buffer valid, so the exact length can be tried next; 129
    // bytes then give capacity 129, not 256.
    newCapacity = newLength;
    grown = static_cast<char*>(std::realloc(buffer_, newLength));
  }
  if (!grown) return false;
  // Members change only after success, so a failed call leaves content and length as they were.
  buffer_ = grown;
  capacity_ = newCapacity;
  length_ = newLength;
  return true;
}
