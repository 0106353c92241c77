#include "platform/kit/CvlXmlWriter.h"

#include <cstring>

#include "platform/kit/CvlString.h"

namespace {

bool Given(const char* text) { return text && *text; }

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 character at p that XML 1.0 allows, 0
// when there is none.
size_t AllowedCharacter(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  size_t n;
  uint32_t code;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[n] || code > 0x10FFFF) return 0;  // overlong or beyond Unicode
  if (code >= 0xD800 && code <= 0xDFFF) return 0;
  if (code == 0xFFFE || code == 0xFFFF) return 0;
  return n;
}

}  // namespace

bool CvlXmlAppendStartTag(CvlString* out, const char* name, const char* prefix, const char* uri) {
  const bool qualified = Given(prefix) && Given(uri);
  if (!CvlStringAppendBytes(out, "<", 1)) return false;
  if (qualified && !(CvlStringAppendCStr(out, prefix) && CvlStringAppendBytes(out, ":", 1))) return false;
  if (!CvlStringAppendCStr(out, name)) return false;
  if (!qualified) return true;
  return CvlStringAppendCStr(out, " xmlns:") && CvlStringAppendCStr(out, prefix) &&
         CvlStringAppendBytes(out, "=\"", 2) && CvlStringAppendCStr(out, uri) && CvlStringAppendBytes(out, "\"", 1);
}

bool CvlXmlCloseStartTag(CvlString* out) { return CvlStringAppendBytes(out, ">", 1); }

bool CvlXmlAppendEndTag(CvlString* out, const char* name, const char* prefix) {
  if (!CvlStringAppendBytes(out, "</", 2)) return false;
  if (Given(prefix) && !(CvlStringAppendCStr(out, prefix) && CvlStringAppendBytes(out, ":", 1))) return false;
  return CvlStringAppendCStr(out, name) && CvlStringAppendBytes(out, ">", 1);
}

bool CvlXmlAppendEscaped(CvlString* out, const char* text, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t run = 0;  // bytes copied as they are, appended in one go
  size_t i = 0;
  auto flush = [&]() {
    const bool ok = CvlStringAppendBytes(out, p + i - run, run);
    run = 0;
    return ok;
  };
  while (i < length) {
    const char* replacement = nullptr;
    size_t step = 1;
    switch (p[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      case '>':
        if (i >= 2 && p[i - 1] == ']' && p[i - 2] == ']') replacement = "&gt;";
        break;
      default:
        step = AllowedCharacter(p + i, length - i);
        if (step == 0) {
          replacement = kReplacement;
          step = 1;
        }
    }
    if (replacement) {
      if (!flush() || !CvlStringAppendCStr(out, replacement)) return false;
    } else {
      run += step;
    }
    i += step;
  }
  return flush();
}

bool CvlXmlAppendRaw(CvlString* out, const char* text, size_t length) {
  return CvlStringAppendBytes(out, text, length);
}

bool CvlXmlAppendAttr(CvlString* out, const char* name, const char* value, size_t length) {
  return CvlStringAppendBytes(out, " ", 1) && CvlStringAppendCStr(out, name) && CvlStringAppendBytes(out, "=\"", 2) &&
         CvlXmlAppendEscaped(out, value, length) && CvlStringAppendBytes(out, "\"", 1);
}

bool CvlXmlAppendAttrU32(CvlString* out, const char* name, uint32_t value) {
  return CvlStringAppendFormat(out, " %s=\"%u\"", name, value);
}

bool CvlXmlAppendAttrI32(CvlString* out, const char* name, int32_t value) {
  return CvlStringAppendFormat(out, " %s=\"%d\"", name, value);
}

bool CvlXmlAppendAttrBool(CvlString* out, const char* name, bool value) {
  const char* text = value ? "true" : "false";
  return CvlXmlAppendAttr(out, name, text, std::strlen(text));
}
