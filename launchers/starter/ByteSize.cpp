#include "launchers/starter/ByteSize.h"

#include <cstdio>

std::string StrFormatByteSize(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  // Hundredths of the unit, kept in integers so that truncation is exact.
  std::uint64_t unit = 1024;
  std::size_t index = 0;
  while (index + 1 < sizeof kUnits / sizeof kUnits[0] && bytes / unit >= 1000) {
    unit *= 1024;
    ++index;
  }
  // Whole units and the rest apart: bytes * 100 wraps above 2^57 bytes, and
  // a server's announced size may be anything.
  const std::uint64_t hundredths = bytes / unit * 100 + bytes % unit * 100 / unit;
  char text[32];
  if (hundredths < 1000) {
    std::snprintf(text, sizeof text, "%u.%02u %s", unsigned(hundredths / 100), unsigned(hundredths % 100),
                  kUnits[index]);
  } else if (hundredths < 10000) {
    std::snprintf(text, sizeof text, "%u.%u %s", unsigned(hundredths / 100), unsigned(hundredths / 10 % 10),
                  kUnits[index]);
  } else {
    std::snprintf(text, sizeof text, "%u %s", unsigned(hundredths / 100), kUnits[index]);
  }
  return text;
}
