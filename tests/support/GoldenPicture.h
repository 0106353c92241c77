#pragma once
// A screenshot held against a golden picture with ImageMagick: a pixel
// counts as different when a channel differs by more than the fuzz, and the
// shot matches when few enough differ (fonts and rounding may move a few
// edge pixels). With NORV_WRITE_GOLDEN set in the environment the shot
// becomes the golden picture instead, and matches once two shots in a row
// are the same, so that a caller taking shots until they match writes a
// settled picture (check it by eye before committing).

#include <cctype>
#include <cstdlib>
#include <string>

#include "support/XvfbServer.h"

namespace testsupport {

struct GoldenCheck {
  std::string crop;  // "WxH+X+Y" of the shot, or "" for all of it
  int maxDifferentPixels = 20;
  std::string fuzz = "10%";
};

// shot: a file ImageMagick reads (an xwd dump, say); golden: a PNG.
// verdict: compare's count of differing pixels, or what went wrong.
inline bool MatchesGolden(const XvfbServer& server, const std::string& shot, const std::string& golden,
                          std::string& verdict, const GoldenCheck& check = {}) {
  std::string picture = shot;
  if (!check.crop.empty()) {
    picture = shot + ".crop.png";
    if (server.Run({"convert", shot, "-crop", check.crop, "+repage", picture}) != 0) {
      verdict = "cannot crop " + shot;
      return false;
    }
  }
  auto differing = [&](const std::string& fuzz) {
    verdict.clear();
    // compare exits 1 when the pictures differ at all; the count decides.
    server.Run({"compare", "-metric", "AE", "-fuzz", fuzz, golden, picture, "null:"}, &verdict);
    return !verdict.empty() && std::isdigit(static_cast<unsigned char>(verdict[0]))
               ? std::atoll(verdict.c_str())
               : -1;
  };
  if (std::getenv("NORV_WRITE_GOLDEN")) {
    if (differing("0%") == 0) return true;
    server.Run({"convert", picture, golden});
    verdict = "written anew";
    return false;
  }
  const long long count = differing(check.fuzz);
  return count >= 0 && count <= check.maxDifferentPixels;
}

// One look at a window's own pixels (xwd of the window: no frame, nothing
// composited) written to shotPath; verdict, when given, as above.
inline bool WindowMatchesGolden(const XvfbServer& server, unsigned long window, const std::string& golden,
                                const std::string& shotPath, std::string* verdict = nullptr,
                                const GoldenCheck& check = {}) {
  std::string seen;
  const bool same = server.Run({"xwd", "-id", std::to_string(window), "-silent", "-out", shotPath}) == 0
                        ? MatchesGolden(server, shotPath, golden, seen, check)
                        : (seen = "no xwd picture", false);
  if (verdict) *verdict = seen;
  return same;
}

}  // namespace testsupport
