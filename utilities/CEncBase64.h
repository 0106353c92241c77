#pragma once
// CEncBase64: standard Base64 (RFC 4648 alphabet, "=" padding, no line
// breaks). Encoding only.
//
// Not synchronised: one thread at a time per instance.

#include <cstddef>
#include <string>

#include "utilities/CString.h"

class CEncBase64 {
 public:
  CEncBase64() = default;
  virtual ~CEncBase64() = default;

  // out becomes the encoding of count bytes: (count + 2) / 3 * 4 characters.
  // False, with out empty, when bytes is null or count is 0.
  bool Encode(const void* bytes, size_t count, CString& out);

 private:
  // Used during one Encode only; empty between calls.
  std::string buffer_;
};
