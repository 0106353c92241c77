/*
 * Writes tags, attributes, numbers and escaped text to the end of a string. Most functions set up
 * a Pieces buffer, let Escape or Number add to it and return the result of its final Flush, which
 * also reports earlier failures. Elements and attributes share Wrapped, which puts fixed texts
 * around a value written by a callback. Nothing tracks the open tags, so callers keep the order:
 * start tag, attributes, closing of the start tag, content, end tag.
 */
#include "platform/kit/CvlXmlWriter.h"

#include <cstring>
#include <initializer_list>

#include "platform/kit/CvlString.h"

namespace {

bool Given(const char* text) { return text && *text; }

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 character at p that XML 1.0 allows, 0
// when there is none.
size_t AllowedCharacter(const unsigned char* p, size_t left) {
  // Reads the first byte unchecked, so left must be at least 1. Lead bytes 80 to C1 and F5 to FF
  // fall through to 0: they are continuation bytes, overlong forms or beyond Unicode.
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
  // Keeps the loop from reading past the text when a character is cut off at its end.
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (p[i] & 0x3F);
  }
  // The smallest code that needs n bytes, indexed by n. E0 80 80 decodes to 0, below 0x800, and is
  // refused.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[n] || code > 0x10FFFF) return 0;  // overlong or beyond Unicode
  if (code >= 0xD800 && code <= 0xDFFF) return 0;
  if (code == 0xFFFE || code == 0xFFFF) return 0;
  return n;
}


// Gathers small pieces so that the string grows once per tag or text, not
// once per piece.
class Pieces {
 public:
  explicit Pieces(CvlString* out) : out_(out) {}
  void Add(const void* bytes, size_t count) {
    // Pieces that do not fit push out the buffer first, which keeps the order. With 250 bytes
    // held, a piece of 10 exceeds the 6 left, so the 250 are written and the 10 start a new
    // buffer. A piece over 256 bytes goes straight to the string.
    if (count > sizeof buffer_ - used_) {
      Flush();
      if (count > sizeof buffer_) {
        ok_ = ok_ && CvlStringAppendBytes(out_, bytes, count);
        return;
      }
    }
    std::memcpy(buffer_ + used_, bytes, count);
    used_ += count;
  }
  void Add(const char* text) { Add(text, std::strlen(text)); }
  // Has to be called at the end, as there is no destructor to write the remaining bytes. After one
  // failed append ok_ stays false and nothing more reaches the string, so callers need to check
  // just this last result.
  bool Flush() {
    ok_ = ok_ && CvlStringAppendBytes(out_, buffer_, used_);
    used_ = 0;
    return ok_;
  }

 private:
  CvlString* out_;
  char buffer_[256];
  size_t used_ = 0;
  bool ok_ = true;
};

// A reader turns a carriage return in text, and a tab or line break in an
// attribute value, into something else; as references they read back as
// written.
void Escape(Pieces* pieces, const char* text, size_t length, bool attribute = false) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  // The pending bytes end just before i. For "a<b" the run "a" is added when '<' is met, then
  // "&lt;", and the final Add after the loop writes "b".
  size_t run = 0;  // bytes kept as they are, added in one go
  size_t i = 0;
  while (i < length) {
    const char* replacement = nullptr;
    size_t step = 1;
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '"' && c != '>') {
      // The common case: printable ASCII that stays.
    } else if (c == '&') {
      replacement = "&amp;";
    } else if (c == '<') {
      replacement = "&lt;";
    } else if (c == '"') {
      replacement = "&quot;";
    } else if (c == '>') {
      if (i >= 2 && p[i - 1] == ']' && p[i - 2] == ']') replacement = "&gt;";
    } else if (c == '\r') {
      replacement = "&#13;";
    } else if (attribute && c == '\t') {
      replacement = "&#9;";
    } else if (attribute && c == '\n') {
      replacement = "&#10;";
    } else {
      // Reached by bytes from 0x80 up, control characters, and a tab or line feed outside
      // attributes. A valid character joins the run as a whole.
      step = AllowedCharacter(p + i, length - i);
      if (step == 0) {
        replacement = kReplacement;
        // Skips one byte and tries again at the next, so a surrogate coded as ED A0 80 gives three
        // replacement characters.
        step = 1;
      }
    }
    if (replacement) {
      pieces->Add(p + i - run, run);
      run = 0;
      pieces->Add(replacement);
    } else {
      run += step;
    }
    i += step;
  }
  pieces->Add(p + i - run, run);
}

void Number(Pieces* pieces, uint32_t value, bool negative) {
  // Room for the longest case, "-2147483648", without a NUL. Digits are filled in from the back;
  // the do loop makes 0 come out as "0".
  char digits[11];
  size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  if (negative) digits[--at] = '-';
  pieces->Add(digits + at, sizeof digits - at);
}

void SignedNumber(Pieces* pieces, int32_t value) {
  if (value >= 0) {
    Number(pieces, static_cast<uint32_t>(value), false);
  } else {
    // Negates in unsigned arithmetic, because the lowest int32_t has no positive counterpart: it
    // becomes 2147483648, and -5 becomes 5.
    Number(pieces, 0u - static_cast<uint32_t>(value), true);
  }
}

}  // namespace

bool CvlXmlAppendStartTag(CvlString* out, const char* name, const char* prefix, const char* uri) {
  // Without a uri the prefix is dropped as well, so no undeclared prefix is written. The end tag
  // decides by the prefix alone and must then be given none.
  const bool qualified = Given(prefix) && Given(uri);
  Pieces pieces(out);
  pieces.Add("<", 1);
  if (qualified) {
    pieces.Add(prefix);
    pieces.Add(":", 1);
  }
  pieces.Add(name);
  if (qualified) {
    pieces.Add(" xmlns:", 7);
    pieces.Add(prefix);
    pieces.Add("=\"", 2);
    pieces.Add(uri);
    pieces.Add("\"", 1);
  }
  return pieces.Flush();
}

bool CvlXmlCloseStartTag(CvlString* out) { return CvlStringAppendBytes(out, ">", 1); }

bool CvlXmlAppendEndTag(CvlString* out, const char* name, const char* prefix) {
  Pieces pieces(out);
  pieces.Add("</", 2);
  if (Given(prefix)) {
    pieces.Add(prefix);
    pieces.Add(":", 1);
  }
  pieces.Add(name);
  pieces.Add(">", 1);
  return pieces.Flush();
}

bool CvlXmlAppendEscaped(CvlString* out, const char* text, size_t length) {
  Pieces pieces(out);
  Escape(&pieces, text, length);
  return pieces.Flush();
}

bool CvlXmlAppendRaw(CvlString* out, const char* text, size_t length) {
  return CvlStringAppendBytes(out, text, length);
}

bool CvlXmlAppendU32(CvlString* out, uint32_t value) {
  Pieces pieces(out);
  Number(&pieces, value, false);
  return pieces.Flush();
}

bool CvlXmlAppendI32(CvlString* out, int32_t value) {
  Pieces pieces(out);
  SignedNumber(&pieces, value);
  return pieces.Flush();
}

namespace {

// The texts of before, the value written by write, the texts of after.
template <typename Write>
bool Wrapped(CvlString* out, std::initializer_list<const char*> before, Write write,
             std::initializer_list<const char*> after) {
  Pieces pieces(out);
  for (const char* text : before) pieces.Add(text);
  write(&pieces);
  for (const char* text : after) pieces.Add(text);
  return pieces.Flush();
}

template <typename Write>
bool Attribute(CvlString* out, const char* name, Write write) {
  return Wrapped(out, {" ", name, "=\""}, write, {"\""});
}

template <typename Write>
bool Element(CvlString* out, const char* name, Write write) {
  return Wrapped(out, {"<", name, ">"}, write, {"</", name, ">"});
}

}  // namespace

bool CvlXmlAppendElement(CvlString* out, const char* name, const char* text, size_t length) {
  return Element(out, name, [&](Pieces* p) { Escape(p, text, length); });
}

bool CvlXmlAppendElementU32(CvlString* out, const char* name, uint32_t value) {
  return Element(out, name, [&](Pieces* p) { Number(p, value, false); });
}

bool CvlXmlAppendElementI32(CvlString* out, const char* name, int32_t value) {
  return Element(out, name, [&](Pieces* p) { SignedNumber(p, value); });
}

bool CvlXmlAppendAttr(CvlString* out, const char* name, const char* value, size_t length) {
  // The true selects the attribute rules of Escape, which write tabs and line feeds as references;
  // element text leaves them as they are.
  return Attribute(out, name, [&](Pieces* p) { Escape(p, value, length, true); });
}

bool CvlXmlAppendAttrU32(CvlString* out, const char* name, uint32_t value) {
  return Attribute(out, name, [&](Pieces* p) { Number(p, value, false); });
}

bool CvlXmlAppendAttrI32(CvlString* out, const char* name, int32_t value) {
  return Attribute(out, name, [&](Pieces* p) { SignedNumber(p, value); });
}

bool CvlXmlAppendAttrBool(CvlString* out, const char* name, bool value) {
  return Attribute(out, name, [&](Pieces* p) { p->Add(value ? "true" : "false"); });
}
