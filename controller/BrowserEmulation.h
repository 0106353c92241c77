#pragma once
// The embedded browser's version and its emulation setting, kept in the
// file-backed registry: the browser's program is named under App Paths, its
// version comes from that file's version block, and the emulation value for
// the running program is written under FeatureControl. Any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace sswtl {

struct FileVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
};

// The file version (the high and low word of the fixed version's most
// significant half) of the first version block in the file: a fixed file
// information record, signature 0xFEEF04BD, structure version 1.0, little
// endian. Nothing when the file can't be read or holds none.
std::optional<FileVersion> ReadFileVersion(const std::string& path);

// 0 and the version; -1 (logged) when the key, its value or the version
// block can't be read.
int GetBrowserVersion(int& major, int& minor);
// Writes major * 1111 under the running program's file name; 0, or -1
// (logged) when nothing could be written.
int UpdateBrowserEmulation(int major);

}  // namespace sswtl
