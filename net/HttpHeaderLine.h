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

// Token bytes: characters that are neither controls nor separators.
inline bool is_token_byte(char c) {
  const auto v = static_cast<unsigned char>(c);
  if (v <= 32 || v >= 127) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace http
