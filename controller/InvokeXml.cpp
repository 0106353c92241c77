/*
 * Builds and reads the XML exchanged with the hosted page: calls in an invoke element, and their
 * results. Outgoing text is put together by hand with escaping, while incoming text is parsed by
 * pugixml after a size check. ParseInvoke turns a document into a name and typed arguments, from
 * which FlashMessageOf picks the request and its arguments.
 */
#include "controller/InvokeXml.h"

#include <pugixml.hpp>

namespace norv::webui {

namespace {

// BuildInvoke writes the type unescaped as a tag name, so only 1 to 64 ASCII characters that
// cannot break the markup pass, and a digit, '-' or '.' may not come first.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!letter && !(i > 0 && digit)) return false;
  }
  return true;
}

bool Load(pugi::xml_document& doc, std::string_view xml) {
  if (xml.size() > kMaxInvokeBytes) return false;
  return static_cast<bool>(doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8));
}

}  // namespace

// Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string BuildInvoke(const std::string& function, const std::string& value, const std::string& type) {
  // The caller gets an empty string for a refused type or value. The limit applies to the value
  // before escaping, so the result can be longer.
  if (!IsPlainName(type) || value.size() > kMaxInvokeBytes) return {};
  // Same bytes as pugixml's raw output, written directly: this runs on every
  // answer to the page.
  std::string out;
  out.reserve(80 + function.size() + value.size() + 2 * type.size());
  out += "<invoke name=\"";
  out += XmlEscape(function);
  out += "\" returntype=\"xml\"><arguments><";
  out += type;
  {
    out += '>';
    // pugixml escapes only <, & and > in text; quotes stay as they are.
    for (const char c : value) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
      }
    }
    out += "</";
    out += type;
    out += '>';
  }
  out += "</arguments></invoke>";
  return out;
}

std::optional<InvokeCall> ParseInvoke(std::string_view xml) {
  pugi::xml_document doc;
  if (!Load(doc, xml)) return std::nullopt;
  const pugi::xml_node invoke = doc.child("invoke");
  if (!invoke || !invoke.attribute("name")) return std::nullopt;
  InvokeCall call;
  call.name = invoke.attribute("name").value();
  for (const pugi::xml_node arg : invoke.child("arguments").children()) {
    // Comments and loose text between the arguments are not arguments.
    if (arg.type() != pugi::node_element) continue;
    call.arguments.push_back({arg.name(), arg.text().get()});
  }
  return call;
}

// The request is the first string argument, and the arguments are taken only from the one right
// after it. With number, string "a", string "b" the result is "a" and "b"; with string "a",
// number, string "b" the arguments stay empty. Without a string, i ends at the size and both stay
// empty.
FlashMessage FlashMessageOf(const InvokeCall& call) {
  FlashMessage out;
  std::size_t i = 0;
  for (; i < call.arguments.size(); ++i) {
    if (call.arguments[i].type == "string") {
      out.request = call.arguments[i].value;
      break;
    }
  }
  if (i + 1 < call.arguments.size() && call.arguments[i + 1].type == "string") {
    out.arguments = call.arguments[i + 1].value;
  }
  return out;
}

std::string RenameInvoke(std::string_view xml, const std::string& name) {
  pugi::xml_document doc;
  if (!Load(doc, xml)) return {};
  pugi::xml_node invoke = doc.child("invoke");
  pugi::xml_attribute attribute = invoke.attribute("name");
  // A null pugixml node yields a null attribute, so this one test covers a missing invoke element
  // as well as a missing name.
  if (!attribute) return {};
  attribute.set_value(name.c_str());
  return WriteRaw(doc);
}

std::string WriteRaw(const pugi::xml_document& doc) {
  struct xml_string_writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
  } writer;
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return writer.out;
}

std::string BuildStringResult(const std::string& text) {
  return text.empty() ? "<string />" : "<string>" + XmlEscape(text) + "</string>";
}

// A string result is returned unescaped, so "<string>a&amp;b</string>" gives "a&b". Another root,
// such as "<number>5</number>", comes back whole as received. No value means the text was too long
// or did not parse.
std::optional<std::string> ParseResult(std::string_view xml) {
  pugi::xml_document doc;
  if (!Load(doc, xml)) return std::nullopt;
  const pugi::xml_node first = doc.first_child();
  if (first && first.type() == pugi::node_element && std::string_view(first.name()) == "string") {
    return std::string(first.text().get());
  }
  return std::string(xml);
}

}  // namespace norv::webui
