#include "platform/kit/CvlLogRedact.h"

#include <cstring>

#include "platform/kit/CvlString.h"

namespace {

constexpr const char* kMask = "***";
constexpr const char* kSecretElements[] = {"authinfo", "auth", "key", "k", "salt", "password", "pw"};
constexpr char kTokenParameter[] = "norv-token=";

// A tag written plainly or escaped inside another document's text.
struct TagSyntax {
  const char* open;
  const char* close;
};
constexpr TagSyntax kSyntaxes[] = {{"<", ">"}, {"&lt;", "&gt;"}};

bool StartsWith(const char* at, const char* end, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return static_cast<size_t>(end - at) >= n && std::memcmp(at, prefix, n) == 0;
}

bool IsNameByte(char c) {
  return c != '>' && c != '/' && c != '&' && c != '<' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
}

bool IsSecretName(const char* name, size_t length) {
  // The local name, after any namespace prefix.
  const char* colon = static_cast<const char*>(std::memchr(name, ':', length));
  if (colon) {
    length -= static_cast<size_t>(colon + 1 - name);
    name = colon + 1;
  }
  for (const char* secret : kSecretElements) {
    if (std::strlen(secret) == length && std::memcmp(secret, name, length) == 0) return true;
  }
  return false;
}

const char* Find(const char* from, const char* end, const char* needle) {
  const size_t n = std::strlen(needle);
  for (const char* at = from; static_cast<size_t>(end - at) >= n; ++at) {
    if (std::memcmp(at, needle, n) == 0) return at;
  }
  return nullptr;
}

// At a start tag of a secret element: the end of that start tag (past its
// closer) and where the content ends (the element's end tag, or the text's
// end when it has none). False when this is no such tag.
bool SecretElement(const char* at, const char* end, const char** contentStart, const char** contentEnd) {
  for (const TagSyntax& syntax : kSyntaxes) {
    if (!StartsWith(at, end, syntax.open)) continue;
    const char* name = at + std::strlen(syntax.open);
    const char* nameEnd = name;
    while (nameEnd < end && IsNameByte(*nameEnd)) ++nameEnd;
    if (nameEnd == name || !IsSecretName(name, static_cast<size_t>(nameEnd - name))) return false;
    const char* close = syntax.close;
    const char* closer = Find(nameEnd, end, close);
    if (syntax.open[0] == '&') {
      // The kit's writer escapes "<" but leaves ">" as it is.
      const char* plain = Find(nameEnd, end, ">");
      if (plain && (!closer || plain < closer)) {
        closer = plain;
        close = ">";
      }
    }
    if (!closer || (closer > nameEnd && closer[-1] == '/')) return false;  // cut short, or empty element
    *contentStart = closer + std::strlen(close);
    std::string endTag = std::string(syntax.open) + "/" + std::string(name, nameEnd);
    const char* search = *contentStart;
    *contentEnd = end;
    while (const char* found = Find(search, end, endTag.c_str())) {
      const char* after = found + endTag.size();
      // "</k>" closes k; "</key>" does not.
      if (after == end || !IsNameByte(*after)) {
        *contentEnd = found;
        break;
      }
      search = after;
    }
    return true;
  }
  return false;
}

bool TokenParameter(const char* text, const char* at, const char* end) {
  if (at == text || (at[-1] != ';' && at[-1] != '?' && at[-1] != '&')) return false;
  const size_t n = sizeof kTokenParameter - 1;
  if (static_cast<size_t>(end - at) < n) return false;
  std::string name(at, n);
  return CvlStrCaseCmpAscii(name.c_str(), kTokenParameter) == 0;
}

bool EndsTokenValue(char c) {
  return c == ';' || c == '&' || c == '"' || c == '\'' || c == '>' || c == '<' || c == '?' || c == ',' ||
         c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string CvlLogRedact(const char* text, size_t length) {
  std::string out;
  out.reserve(length);
  const char* end = text + length;
  const char* at = text;
  while (at < end) {
    const char* contentStart;
    const char* contentEnd;
    if ((*at == '<' || *at == '&') && SecretElement(at, end, &contentStart, &contentEnd)) {
      out.append(at, contentStart);
      out += kMask;
      at = contentEnd;
    } else if ((*at == 'n' || *at == 'N') && TokenParameter(text, at, end)) {
      out.append(at, sizeof kTokenParameter - 1);
      out += kMask;
      at += sizeof kTokenParameter - 1;
      while (at < end && !EndsTokenValue(*at)) ++at;
    } else {
      out += *at++;
    }
  }
  return out;
}
