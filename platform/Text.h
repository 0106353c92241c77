#pragma once
// UTF-16 text is char16_t here: wchar_t is 32 bits on Linux.

#include <string>
#include <string_view>

namespace plat::text {

// Invalid sequences become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace plat::text
