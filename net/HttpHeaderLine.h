#pragma once
// One header line of an HTTP head, "name: value" and its CR LF, taken from a
// received span in one pass when the span holds all of it and it is plainly
// well formed. Anything else (a continuation, the blank line, a fault, a
// line cut by the span's end) is left to the caller's byte-wise path, which
// alone decides where a fault lies.
#include <cstddef>
#include <string_view>

namespace http {

struct header_line {
  std::string_view name;
  // As sent between ": " and CR, untrimmed.
  std::string_view value;
  // Bytes of the line, its CR LF included.
  std::size_t length = 0;
};

// The line at data if it is whole and well formed: a name of token bytes,
// ':', one blank, a value without control bytes, CR LF.
bool take_header_line(const char* data, std::size_t size, header_line& line);

namespace detail {

// Each byte value's class, looked up once per byte of a head rather than
// tested against the separators one by one: bit 1 a token byte (neither a
// control nor a separator), bit 2 a control byte.
struct byte_classes {
  unsigned char of[256] = {};
  constexpr byte_classes() {
    constexpr char separators[] = "()<>@,;:\\\"/[]?={}";
    for (int c = 0; c < 256; ++c) {
      bool separator = false;
      for (char s : separators) separator = separator || (s != '\0' && c == static_cast<unsigned char>(s));
      if (c > 32 && c < 127 && !separator) of[c] |= 1;
      if (c <= 31 || c == 127) of[c] |= 2;
    }
  }
};
inline constexpr byte_classes kByteClasses{};

}  // namespace detail

// Token bytes: characters that are neither controls nor separators.
inline bool is_token_byte(char c) { return (detail::kByteClasses.of[static_cast<unsigned char>(c)] & 1) != 0; }

// Control bytes: 0 to 31 and 127.
inline bool is_control_byte(char c) { return (detail::kByteClasses.of[static_cast<unsigned char>(c)] & 2) != 0; }

}  // namespace http
