#pragma once
// What several fuzz targets share: a check that stops the run at once, and
// the ASCII lower-casing the readers under test compare names with.

#include <cstdlib>
#include <string>

namespace fuzzsupport {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

inline std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace fuzzsupport
