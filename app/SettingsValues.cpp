/*
 * Turns ini text into typed values for the section readers. The strict parsers share one pattern:
 * convert the whole text, check the range, and write the output only on success, so a caller's
 * default survives a bad value. AtoI is the lenient counterpart and has no way to report an error.
 * The list helpers work on plain strings and don't touch the ini file.
 */
#include "app/SettingsValues.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "utilities/IniFile.h"

namespace settings_values {

namespace {

bool ParseInt64(const std::string& text, int64_t& out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes a minus sign but not a plus sign.
  if (begin != end && *begin == '+') {
    ++begin;
    // Once the plus sign is skipped, from_chars would accept the minus, and "+-5" would pass as
    // -5.
    if (begin != end && *begin == '-') return false;
  }
  // Catches both an empty text and a lone "+".
  if (begin == end) return false;
  int64_t value = 0;
  const auto result = std::from_chars(begin, end, value, 10);
  // Stopping short of the end means trailing characters, as in "12x"; an overflow is reported
  // through ec.
  if (result.ec != std::errc() || result.ptr != end) return false;
  out = value;
  return true;
}

template <typename T>
bool ParseRanged(const std::string& text, T& out) {
  int64_t value = 0;
  if (!ParseInt64(text, value)) return false;
  // Checked while still 64 bits wide, since narrowing first would hide the overflow: 70000 cast to
  // uint16_t is 4464.
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(value);
  return true;
}

}  // namespace

bool GetText(const iniFile& ini, const char* section, const char* key, std::string& value) {
  CString text;
  if (!ini.GetValue(section, key, text)) return false;
  value = text.str();
  return true;
}

bool IsYes(const std::string& value) { return value == "yes"; }

bool ParseInt32(const std::string& text, int32_t& out) { return ParseRanged(text, out); }
bool ParseInt16(const std::string& text, int16_t& out) { return ParseRanged(text, out); }

bool ParseUint16(const std::string& text, uint16_t& out) {
  // The range check already refuses -1, but "-0" would pass it as 0.
  if (!text.empty() && text[0] == '-') return false;
  return ParseRanged(text, out);
}

bool ParseFloat(const std::string& text, float& out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin != end && *begin == '-') return false;
  }
  if (begin == end) return false;
  float value = 0;
  const auto result = std::from_chars(begin, end, value, std::chars_format::general);
  // from_chars also reads "inf" and "nan", which the isfinite test turns away.
  if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) return false;
  out = value;
  return true;
}

int32_t AtoI(const std::string& text) {
  // strtoll itself saturates on overflow, so even a number beyond 64 bits lands in the right clamp
  // below: "99999999999" gives 2147483647.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// "a, b" gives "a" and "b", ",a" gives an empty piece and "a", and "a;" gives "a" and an empty
// piece.
std::vector<std::string> SplitList(const std::string& value) {
  static const char kSeparators[] = ",; \t";
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t separator = value.find_first_of(kSeparators, start);
    if (separator == std::string::npos) {
      pieces.push_back(value.substr(start));
      return pieces;
    }
    pieces.push_back(value.substr(start, separator - start));
    start = value.find_first_not_of(kSeparators, separator);
    if (start == std::string::npos) {
      pieces.emplace_back();
      return pieces;
    }
  }
}

bool IsCodecEntry(const std::string& entry) {
  // Line ends never belong to an entry (the old pattern's "." refused them).
  if (entry.find_first_of("\r\n") != std::string::npos) return false;
  // Starting at index 1 demands a name of at least one character, so "/8000" fails. Later slashes
  // are tried as well: "a/b/8" passes through its second one.
  for (std::size_t slash = entry.find('/', 1); slash != std::string::npos; slash = entry.find('/', slash + 1)) {
    if (slash + 1 < entry.size() && entry[slash + 1] >= '0' && entry[slash + 1] <= '9') return true;
  }
  return false;
}

}  // namespace settings_values
