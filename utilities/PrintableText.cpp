/*
 * Escapes bytes outside printable ASCII.
 */
#include "utilities/PrintableText.h"

std::string PrintableText(const void* bytes, std::size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = p[i];
    // Escaping the backslash keeps a literal \x0A in the input distinct from an escaped line
    // break, byte 0x0A.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}
