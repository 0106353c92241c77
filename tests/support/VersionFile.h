#pragma once
// The bytes of a program file whose version block (fixed file info) says
// major.minor.build.revision, found after padding bytes as a program's
// resources hold it: a fixture for the small file-version reader.

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

inline std::string VersionFileBytes(std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                                    std::uint16_t revision, std::size_t padding = 300) {
  std::string bytes(padding, 'x');
  auto u32 = [&bytes](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  u32(0xFEEF04BDu);  // signature
  u32(0x00010000u);  // structure version
  u32(static_cast<std::uint32_t>(major) << 16 | minor);
  u32(static_cast<std::uint32_t>(build) << 16 | revision);
  bytes += std::string(64, '\0');
  return bytes;
}

}  // namespace testsupport
