#include "controller/TagReader.h"

#include <exception>

#include "controller/UiException.h"
#include "log/Log.h"

namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::string::size_type at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

void GetTagContent(const std::string& source, const std::string& tag, std::string& out, bool log) {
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
      return;
    }
  }
  if (source.find("<" + tag + "/>") != std::string::npos) {
    out.clear();
    return;
  }
  const std::string text = "missing tag: " + tag;
  if (log) LogDebug("%s", text.c_str());
  throw app_exception(text);
}

bool TryGetTagContent(const std::string& source, const std::string& tag, std::string& out) {
  try {
    std::string value;
    GetTagContent(source, tag, value, false);
    out = std::move(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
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
