#pragma once
// What several fuzz targets share: a check that stops the run at once.

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace fuzzsupport {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// n bytes from p in a block of their own: a read past either end is caught
// there, where inside the fuzzer's input it would land on the next bytes.
inline std::vector<char> Exact(const void* p, std::size_t n) {
  const char* bytes = static_cast<const char*>(p);
  return std::vector<char>(bytes, bytes + n);
}

}  // namespace fuzzsupport
