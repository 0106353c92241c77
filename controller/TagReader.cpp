/*
 * Finds elements in message text by plain search and translates the five entities both ways.
 * GetTagContent and TryGetTagContent share one lookup, FindTag, and differ in how they report a
 * missing element: by an exception or by false. The text they deliver is still escaped, so a
 * caller that wants the plain value has to run XmlUnescape on it.
 */
#include "controller/TagReader.h"


#include "controller/UiException.h"
#include "log/Log.h"

namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::string::size_type at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Going on behind the inserted text keeps it from being matched again within one call:
    // &amp;amp; becomes &amp; and stays so.
    at += to.size();
  }
}

}  // namespace

namespace {

// The element's text, without throwing: optional elements are looked up many
// times per message.
bool FindTag(const std::string& source, const std::string& tag, std::string& out) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  const std::string::size_type start = source.find(open);
  if (start != std::string::npos) {
    // The closing tag is looked for only after the opening one: one that
    // stands before it would make a negative length.
    const std::string::size_type bodyStart = start + open.size();
    const std::string::size_type end = source.find(close, bodyStart);
    if (end != std::string::npos) {
      out = source.substr(bodyStart, end - bodyStart);
      return true;
    }
  }
  // Also reached when an opening tag has no closing one after it, so an empty form elsewhere in
  // the text still counts as found.
  if (source.find("<" + tag + "/>") != std::string::npos) {
    out.clear();
    return true;
  }
  return false;
}

}  // namespace

void GetTagContent(const std::string& source, const std::string& tag, std::string& out, bool log) {
  if (FindTag(source, tag, out)) return;
  const std::string text = "missing tag: " + tag;
  if (log) LogDebug("%s", text.c_str());
  throw app_exception(text);
}

bool TryGetTagContent(const std::string& source, const std::string& tag, std::string& out) {
  std::string value;
  if (!FindTag(source, tag, value)) return false;
  out = std::move(value);
  return true;
}

void XmlUnescape(std::string& text) {
  ReplaceAll(text, "&amp;", "&");
  ReplaceAll(text, "&quot;", "\"");
  ReplaceAll(text, "&apos;", "'");
  ReplaceAll(text, "&lt;", "<");
  ReplaceAll(text, "&gt;", ">");
}

std::string EscapeForUi(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Looks at each source character once, so the ampersands of inserted entities are not escaped
  // again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}
