#pragma once
// A window's picture against a golden PNG: xwd reads the window's own
// pixels (no frame, nothing composited), ImageMagick's compare counts the
// pixels that differ by more than a fuzz. With NORV_WRITE_GOLDEN set in the
// environment the picture becomes the golden one instead, so a changed face
// is redrawn with one run (then look at the PNG before committing it).

#include <cctype>
#include <cstdlib>
#include <string>

#include "support/XvfbServer.h"

namespace testsupport {

// One look at window (an X window id): true when it matches golden (or was
// written as such). shot is a scratch file; verdict receives compare's count
// of differing pixels, or its complaint.
inline bool MatchesGolden(const XvfbServer& server, unsigned long long window, const std::string& golden,
                          const std::string& shot, std::string& verdict, long long maxPixels = 20) {
  if (server.Run({"xwd", "-id", std::to_string(window), "-silent", "-out", shot}) != 0) return false;
  if (std::getenv("NORV_WRITE_GOLDEN")) return server.Run({"convert", shot, golden}) == 0;
  verdict.clear();
  server.Run({"compare", "-metric", "AE", "-fuzz", "10%", golden, shot, "null:"}, &verdict);
  return !verdict.empty() && std::isdigit(static_cast<unsigned char>(verdict[0])) &&
         std::atoll(verdict.c_str()) <= maxPixels;
}

}  // namespace testsupport
