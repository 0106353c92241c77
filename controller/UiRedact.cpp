/*
 * Copies message text while replacing secrets with three asterisks, in two passes: element
 * contents first, then URL queries in the result. Both passes walk forward, keeping the position
 * up to which the text has been dealt with, and append the untouched rest at the end.
 */
#include "controller/UiRedact.h"

#include <cctype>

#include "log/SecretNames.h"

namespace {

const char kMask[] = "***";

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
}

// Masks the content of every secret element; its tags stay.
std::string MaskElements(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::string::size_type at = 0;
  while (at < text.size()) {
    const std::string::size_type open = text.find('<', at);
    if (open == std::string::npos) break;
    std::string::size_type nameEnd = open + 1;
    while (nameEnd < text.size() && IsNameChar(text[nameEnd])) ++nameEnd;
    const std::string name = text.substr(open + 1, nameEnd - open - 1);
    if (nameEnd < text.size() && text[nameEnd] == '>' && !name.empty() && IsSecretName(name)) {
      const std::string close = "</" + name + ">";
      std::string::size_type end = text.find(close, nameEnd + 1);
      out.append(text, at, nameEnd + 1 - at);
      out += kMask;
      if (end == std::string::npos) return out;  // the rest may be the secret
      // The closing tag is not copied here: the next round finds it, reads an empty name because a
      // slash is no name character, and passes it through.
      at = end;
      continue;
    }
    out.append(text, at, open + 1 - at);
    at = open + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Masks the query of every http(s) URL: it may carry a session token.
std::string MaskQueries(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::string::size_type at = 0;
  for (;;) {
    std::string::size_type url = text.find("http", at);
    if (url == std::string::npos) break;
    const std::string::size_type scheme = text.find("://", url);
    // The separator must follow right after http or https: with http at 10 it has to start at 14,
    // or at 15 with an s at 14. Anything else is copied as plain text, and the search goes on four
    // characters later.
    if (scheme == std::string::npos || (scheme != url + 4 && !(scheme == url + 5 && text[url + 4] == 's'))) {
      out.append(text, at, url + 4 - at);
      at = url + 4;
      continue;
    }
    std::string::size_type end = scheme + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '<' &&
           text[end] != '"' && text[end] != '\'' && text[end] != '?') {
      ++end;
    }
    out.append(text, at, end - at);
    at = end;
    if (end < text.size() && text[end] == '?') {
      // The question mark stays and the rest is masked up to a blank, a quote or the next tag:
      // after the scheme, h/p?x=1 ok becomes h/p?*** ok.
      out += '?';
      out += kMask;
      ++end;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '<' &&
             text[end] != '"' && text[end] != '\'') {
        ++end;
      }
      at = end;
    }
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::string RedactUiText(const std::string& text) { return MaskQueries(MaskElements(text)); }
