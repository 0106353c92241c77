/*
 * Turns stored registry values into text or numbers. RegReadInt builds on RegReadString, which
 * opens the key, queries one named value and converts it by type; both report failure by returning
 * false. GetRegitryStringValue instead walks the key's values until it meets the unnamed one, and
 * its failures are thrown and caught inside the function, so the caller gets an empty text.
 */
#include "app/RegistryReaders.h"

#include <cstdlib>
#include <variant>

#include "app/AppException.h"
#include "log/Log.h"

namespace {

using plat::registry::Key;
using plat::registry::Type;
using plat::registry::Value;

constexpr std::size_t kMaxData = 1024;
constexpr std::size_t kMaxName = 255;

// Stored text up to its terminating NUL.
std::string Text(const Value& value) {
  std::string s(value.data.begin(), value.data.end());
  const auto nul = s.find('\0');
  return nul == std::string::npos ? s : s.substr(0, nul);
}

}  // namespace

bool RegReadString(plat::registry::Root root, const std::string& subkey, const std::string& name,
                   std::string& out) {
  auto key = Key::Open(root, subkey, plat::registry::kQuery);
  if (!std::holds_alternative<Key>(key)) return false;
  auto value = std::get<Key>(key).Query(name, kMaxData);
  if (!std::holds_alternative<Value>(value)) return false;
  const Value& v = std::get<Value>(value);
  switch (v.type) {
    case Type::String:
    case Type::ExpandString:
      out = Text(v);
      break;
    case Type::Dword:
      if (v.data.size() == 4) {
        // The lowest byte is stored first: 10 27 00 00 is 0x2710, or 10000. The top byte is
        // widened to unsigned before the shift so that it can't overflow a signed int. The cast
        // below makes FF FF FF FF read as -1.
        const std::uint32_t n = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | std::uint32_t(v.data[3]) << 24;
        out = std::to_string(static_cast<std::int32_t>(n));
      } else {
        // A DWORD of the wrong size still counts as found: the text is empty and the result true.
        out.clear();
      }
      break;
    case Type::Other:
      out.clear();
      break;
  }
  return true;
}

bool RegReadInt(plat::registry::Root root, const std::string& subkey, const std::string& name, int& out) {
  std::string text;
  if (!RegReadString(root, subkey, name, text)) return false;
  // Text without a leading number gives 0 and still returns true; "12abc" gives 12.
  out = std::atoi(text.c_str());
  return true;
}

std::string GetRegitryStringValue(plat::registry::Root root, const std::string& subkey) {
  std::string result;
  try {
    auto key = Key::Open(root, subkey, plat::registry::kQuery);
    if (!std::holds_alternative<Key>(key)) throw app_exception("Can not open registry key");
    const Key& k = std::get<Key>(key);
    for (std::size_t index = 0;; ++index) {
      auto entry = k.Enum(index);
      if (auto* error = std::get_if<long>(&entry)) {
        // Running out of values is the normal end for a key with no default value: the result
        // stays empty and nothing is logged.
        if (*error == plat::registry::kNoMoreItems) break;
        throw app_exception("Error while iterating registry key");
      }
      const auto& [name, value] = std::get<0>(entry);
      // Longer names or data fail the enumeration as they would with
      // fixed-size buffers.
      if (name.size() > kMaxName || value.data.size() > kMaxData)
        throw app_exception("Error while iterating registry key");
      if (name.empty()) {
        result += Text(value);
        break;
      }
    }
  } catch (const std::exception& e) {
    LogAtLevel(norv::log::ERROR, "Cought exception in GetRegitryStringValue %s", e.what());
    result.clear();
  }
  return result;
}
