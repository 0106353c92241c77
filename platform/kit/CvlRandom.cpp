#include "platform/kit/CvlRandom.h"

#include <sys/random.h>

#include <cerrno>

bool CvlRandomBytes(void* buffer, size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    // Large requests come back in parts; a signal may cut one short.
    const ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}
