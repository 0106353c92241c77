#pragma once
// UTF-16 text is char16_t here: wchar_t is 32 bits on Linux. ASCII case
// without the locale: names on the wire and in settings compare the same
// whatever LC_CTYPE says.

#include <string>
#include <string_view>

namespace plat::text {

// Invalid sequences become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Only 'A' to 'Z' change; every other byte (0x80 and above among them) stays.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string text);
// Equal, or text begins with prefix, once both sides are AsciiLower'd.
bool AsciiEqualNoCase(std::string_view a, std::string_view b);
bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace plat::text
