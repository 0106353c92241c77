/*
 * Finds the installed browser's version and writes the emulation value for the running program.
 * Reading goes from the App Paths registry key to a program path, then to the version block inside
 * that file. Writing is separate: the caller passes the major version in, and nothing is kept
 * between the calls.
 */
#include "controller/BrowserEmulation.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "log/LogFunctions.h"
#include "platform/Fs.h"
#include "platform/Registry.h"

namespace sswtl {

namespace {

constexpr char kAppPathKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
constexpr char kEmulationKey[] =
    "SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION";
// Program files are small; a version block lies in the first megabytes.
constexpr std::size_t kMaxScan = 64u << 20;

// Builds the value byte by byte, so neither host byte order nor alignment matters: BD 04 EF FE
// reads as 0xFEEF04BD.
std::uint32_t U32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::string ProgramFileName() {
  const std::string full = plat::fs::ModulePath();
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole text is the name.
  return full.substr(full.rfind('/') + 1);
}

}  // namespace

std::optional<FileVersion> ReadFileVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // The file was opened at its end, so this position is its size.
  const std::streamoff size = in.tellg();
  if (size <= 0) return std::nullopt;
  in.seekg(0);
  std::vector<unsigned char> bytes;
  bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(size), kMaxScan));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Drops the zero fill after a short read, so that only bytes from the file are scanned.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // signature, structure version, file version MS, file version LS
  for (std::size_t i = 0; i + 16 <= bytes.size(); i += 4) {
    // Only offsets that are multiples of four are tried, and both words must match, so a lone
    // signature value is passed over.
    if (U32(&bytes[i]) != 0xFEEF04BDu || U32(&bytes[i + 4]) != 0x00010000u) continue;
    const std::uint32_t ms = U32(&bytes[i + 8]);
    // 0x000B0001 gives major 11, minor 1.
    return FileVersion{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF)};
  }
  return std::nullopt;
}

int GetBrowserVersion(int& major, int& minor) {
  using namespace plat::registry;
  auto key = Key::Open(Root::CurrentUser, kAppPathKey, kQuery);
  // The machine key is tried only when the user's key does not open, not when that key lacks a
  // usable value.
  if (std::holds_alternative<long>(key)) key = Key::Open(Root::LocalMachine, kAppPathKey, kQuery);
  if (const long* error = std::get_if<long>(&key)) {
    LogWarning("GetBrowserVersion failed1, error %ld", *error);
    return -1;
  }
  const auto value = std::get<Key>(key).Query("", 260 * 4);
  if (const long* error = std::get_if<long>(&value)) {
    LogWarning("GetBrowserVersion failed2, error %ld", *error);
    return -1;
  }
  const Value& v = std::get<Value>(value);
  if (v.type != Type::String && v.type != Type::ExpandString) {
    LogWarning("GetBrowserVersion failed2, error %ld", kInvalidData);
    return -1;
  }
  // The stored data need not end in a NUL; the text stops at the first one or at the end of the
  // data.
  const std::string path(reinterpret_cast<const char*>(v.data.data()),
                         strnlen(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
  const auto version = ReadFileVersion(path);
  if (!version) {
    LogWarning("GetBrowserVersion failed3, error %ld", kFileNotFound);
    return -1;
  }
  // The outputs are written only on success, so the caller's values survive a -1.
  major = version->major;
  minor = version->minor;
  return 0;
}

int UpdateBrowserEmulation(int major) {
  using namespace plat::registry;
  auto key = Key::Open(Root::CurrentUser, kEmulationKey, kSetValue);
  // The user's key is created when it cannot be opened. The machine key is the last resort and is
  // only opened, never created.
  if (std::holds_alternative<long>(key)) key = Key::Create(Root::CurrentUser, kEmulationKey, true);
  if (std::holds_alternative<long>(key)) key = Key::Open(Root::LocalMachine, kEmulationKey, kSetValue);
  if (const long* error = std::get_if<long>(&key)) {
    LogWarning("UpdateBrowserEmulation failed1, error %ld", *error);
    return -1;
  }
  const std::string name = ProgramFileName();
  if (name.empty()) {
    LogWarning("UpdateBrowserEmulation failed2, error %ld", kFileNotFound);
    return -1;
  }
  // Major 9 gives 9999 and 11 gives 12221.
  const long rc = std::get<Key>(key).SetDword(name, static_cast<std::uint32_t>(major) * 1111u);
  if (rc != kSuccess) {
    LogWarning("UpdateBrowserEmulation failed3, error %ld", rc);
    return -1;
  }
  return 0;
}

}  // namespace sswtl
