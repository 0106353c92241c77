#pragma once
// A window's own picture (xwd) against a golden PNG, through ImageMagick's
// compare with a colour fuzz and a small number of pixels allowed to differ
// (anti-aliased text may move by a shade). With NORV_WRITE_GOLDEN set in the
// environment the picture becomes the golden one instead.

#include <cctype>
#include <cstdlib>
#include <string>

#include "support/XvfbServer.h"

namespace testsupport {

struct GoldenTolerance {
  const char* fuzz = "10%";
  long long pixels = 20;
};

// One look: whether the window's picture now matches the golden one.
// verdict (when given) receives compare's count of differing pixels, or
// what went wrong.
inline bool WindowMatchesGolden(const XvfbServer& server, unsigned long window, const std::string& golden,
                                const std::string& shotPath, std::string* verdict = nullptr,
                                GoldenTolerance tolerance = GoldenTolerance()) {
  std::string seen;
  if (server.Run({"xwd", "-id", std::to_string(window), "-silent", "-out", shotPath}) != 0) {
    if (verdict) *verdict = "no xwd picture";
    return false;
  }
  if (std::getenv("NORV_WRITE_GOLDEN")) return server.Run({"convert", shotPath, golden}) == 0;
  server.Run({"compare", "-metric", "AE", "-fuzz", tolerance.fuzz, golden, shotPath, "null:"}, &seen);
  if (verdict) *verdict = seen;
  return !seen.empty() && std::isdigit(static_cast<unsigned char>(seen[0])) &&
         std::atoll(seen.c_str()) <= tolerance.pixels;
}

}  // namespace testsupport
