/*
 * Supplies the converters that turn simple text into a string, number or bool, and the built-in
 * type descriptors that point at them. Both number parsers share ParseMagnitude for the sign, base
 * and digits, then apply their own range. Text that is no number or boolean is not reported as an
 * error: those converters store 0 or false and return true.
 */
#include "platform/kit/CvlSchema.h"

#include <cstdint>
#include <string>

#include "platform/kit/CvlString.h"

namespace {

bool AcceptAll(const CvlSchemaType*, const void*) { return true; }

bool ToString(void* value, const char* text, size_t length) {
  return CvlStringAssignBytes(static_cast<CvlString*>(value), text, length) != nullptr;
}

bool ToSigned(void* value, const char* text, size_t length) {
  *static_cast<int32_t*>(value) = CvlParseI32(text, length);
  return true;
}

bool ToUnsigned(void* value, const char* text, size_t length) {
  *static_cast<uint32_t*>(value) = CvlParseU32(text, length);
  return true;
}

// The length test matters because the comparison stops at a NUL: "true" followed by a NUL and more
// bytes would otherwise match.
bool ToBoolean(void* value, const char* text, size_t length) {
  *static_cast<bool*>(value) = length == 4 && CvlStrCaseCmpAscii(std::string(text, length).c_str(), "true") == 0;
  return true;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the bases used here, so such a character ends the digit loop.
  return 99;
}

// The sign and the magnitude, capped just above 32 bits so that saturation
// stays visible without overflowing.
void ParseMagnitude(const char* text, size_t length, bool* negative, uint64_t* magnitude) {
  const char* p = text;
  const char* end = text + length;
  while (p != end && IsSpace(*p)) ++p;
  *negative = false;
  if (p != end && (*p == '+' || *p == '-')) *negative = *p++ == '-';
  int base = 10;
  if (p != end && *p == '0') {
    base = 8;
    // The prefix counts only when a hexadecimal digit follows: "0x1F" gives 31, while "0xg" stays
    // octal, reads the 0 and stops at the x.
    if (end - p > 2 && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
      base = 16;
      p += 2;
    }
  }
  uint64_t m = 0;
  for (; p != end && DigitValue(*p) < base; ++p) {
    m = m * base + DigitValue(*p);
    // The cap lies above UINT32_MAX, and the cap times 16 plus 15 still fits 64 bits, so a digit
    // string of any length ends up visibly out of range.
    if (m > 0x1FFFFFFFFull) m = 0x1FFFFFFFFull;
  }
  *magnitude = m;
}

const CvlSchemaConverter kString = {"string", ToString, AcceptAll};
const CvlSchemaConverter kSigned = {"integer", ToSigned, AcceptAll};
const CvlSchemaConverter kUnsigned = {"unsignedInteger", ToUnsigned, AcceptAll};
const CvlSchemaConverter kBoolean = {"Boolean", ToBoolean, AcceptAll};
const CvlSchemaConverter kAnyType = {"anyType", ToString, AcceptAll};

}  // namespace

uint32_t CvlParseU32(const char* text, size_t length) {
  bool negative;
  uint64_t m;
  ParseMagnitude(text, length, &negative, &m);
  // Saturation comes before the sign, so "-5000000000" gives 4294967295 and not a wrapped value.
  if (m > UINT32_MAX) return UINT32_MAX;
  return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(m)) : static_cast<uint32_t>(m);
}

int32_t CvlParseI32(const char* text, size_t length) {
  bool negative;
  uint64_t m;
  ParseMagnitude(text, length, &negative, &m);
  // 2147483648 does not fit an int32_t and cannot be negated there, so it goes straight to
  // INT32_MIN; "-2147483647" still takes the negation.
  if (negative) return m >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(m);
  return m > INT32_MAX ? INT32_MAX : static_cast<int32_t>(m);
}

const CvlSchemaType CvlSchemaString = {"string", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &kString};
// Converts exactly as CvlSchemaString does; its own address and its base type are what tell the
// two apart.
const CvlSchemaType CvlSchemaPayloadString = {"string", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                              &CvlSchemaString, &kString};
const CvlSchemaType CvlSchemaSignedInteger = {"integer", nullptr, nullptr, nullptr, 0, nullptr,
                                              nullptr, nullptr, &kSigned};
const CvlSchemaType CvlSchemaUnsignedInteger = {"unsignedInteger", nullptr, nullptr, nullptr, 0, nullptr,
                                                nullptr, nullptr, &kUnsigned};
const CvlSchemaType CvlSchemaBoolean = {"boolean", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &kBoolean};
const CvlSchemaType CvlSchemaAnyType = {"anyType", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &kAnyType};
