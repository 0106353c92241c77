#pragma once
// One entry of a gather list: bytes the caller keeps alive during the call.
#include <cstddef>

struct CvlBuffer {
  const void* data;
  size_t length;
};
