#pragma once
// CByteStorage: a growable byte buffer. Capacity grows in steps of 128 bytes
// and never shrinks; the length only grows, except through assignment and
// Release. A storage built from zero bytes holds no buffer until its first
// Append.
//
// Not synchronised: one thread at a time per instance.

#include <cstddef>

class CByteStorage {
 public:
  static constexpr size_t kGrowthStep = 128;

  // Empty, with a 128-byte buffer.
  CByteStorage();
  // A copy of count bytes.
  CByteStorage(const void* bytes, size_t count);
  // A copy of the text including its terminating NUL; a null pointer gives an
  // empty storage without a buffer.
  explicit CByteStorage(const char* text);
  CByteStorage(const CByteStorage& other);
  CByteStorage& operator=(const CByteStorage& other);
  virtual ~CByteStorage();

  // Appends count bytes after the current length. False, with the content
  // unchanged, when the buffer can't grow to hold them.
  bool Append(const void* bytes, size_t count);

  size_t Length() const { return length_; }
  size_t Capacity() const { return capacity_; }
  // Null until the first allocation.
  const char* Data() const { return buffer_; }

  // Frees the buffer and starts again as a default-constructed storage.
  bool Release();

 private:
  // Makes the length newLength, growing the buffer when needed. The bytes
  // between the old and the new length are left for the caller to fill.
  bool Resize(size_t newLength);

  char* buffer_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};
