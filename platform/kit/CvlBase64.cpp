/*
 * Turns bytes into Base64 text and back, three bytes to four characters, by packing each group
 * into a 24-bit number and cutting it into 6-bit or 8-bit pieces. Encoding looks characters up in
 * a string; decoding maps them back by character ranges. Decoding checks the whole text and the
 * room before it writes the first byte.
 */
#include "platform/kit/CvlBase64.h"

#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int CvlBase64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
size_t CvlBase64EncodedLength(size_t count) { return (count + 2) / 3 * 4; }

size_t CvlBase64Encode(const uint8_t* in, size_t count, char* out) {
  char* to = out;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *to++ = kAlphabet[(group >> 18) & 0x3F];
    *to++ = kAlphabet[(group >> 12) & 0x3F];
    *to++ = kAlphabet[(group >> 6) & 0x3F];
    *to++ = kAlphabet[group & 0x3F];
  }
  if (i < count) {
    const bool two = count - i == 2;
    // Missing bytes count as zero bits. The single byte 0xFF gives the group 0xFF0000, whose first
    // two indices are 63 and 48, so the text is "/w==".
    const uint32_t group = (uint32_t{in[i]} << 16) | (two ? uint32_t{in[i + 1]} << 8 : 0);
    *to++ = kAlphabet[(group >> 18) & 0x3F];
    *to++ = kAlphabet[(group >> 12) & 0x3F];
    *to++ = two ? kAlphabet[(group >> 6) & 0x3F] : '=';
    *to++ = '=';
  }
  *to = '\0';
  return static_cast<size_t>(to - out);
}

size_t CvlBase64DecodedMax(size_t length) { return length / 4 * 3; }

bool CvlBase64Decode(const char* text, uint8_t* out, size_t* count) {
  return CvlBase64DecodeBytes(text, std::strlen(text), out, count);
}

bool CvlBase64DecodeBytes(const char* text, size_t length, uint8_t* out, size_t* count) {
  if (length % 4 != 0) return false;
  size_t padding = 0;
  // A non-empty text has at least 4 characters here, so length - 2 stays in range.
  if (length > 0 && text[length - 1] == '=') padding = text[length - 2] == '=' ? 2 : 1;
  // Every character but the final padding must be in the alphabet: this
  // rejects "=" inside the text and text after padding.
  for (size_t i = 0; i < length - padding; ++i) {
    if (CvlBase64Value(static_cast<unsigned char>(text[i])) < 0) return false;
  }
  const size_t decoded = length / 4 * 3 - padding;
  if (decoded > *count) return false;
  uint8_t* to = out;
  for (size_t i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    // Padding in the last group yields no bytes: "/w==" has 2 real characters and writes 1 byte,
    // 0xFF.
    const size_t real = last ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      group = (group << 6) | (j < real ? static_cast<uint32_t>(CvlBase64Value(static_cast<unsigned char>(text[i + j]))) : 0);
    }
    *to++ = static_cast<uint8_t>(group >> 16);
    if (real > 2) *to++ = static_cast<uint8_t>(group >> 8);
    if (real > 3) *to++ = static_cast<uint8_t>(group);
  }
  *count = decoded;
  return true;
}
