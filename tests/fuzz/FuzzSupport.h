#pragma once
// What several fuzz targets share: a check that stops the run at once.

#include <cstdlib>

namespace fuzzsupport {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace fuzzsupport
