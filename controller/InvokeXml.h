#pragma once
// The call channel's <invoke> documents, in both directions, as UTF-8 text.
//
// Outbound: <invoke name="f" returntype="xml"><arguments><string>v</string>
// </arguments></invoke>, written raw (no declaration, no indentation).
// Inbound: any <invoke> with a name and its arguments in order. Documents
// above kMaxInvokeBytes are refused whole rather than parsed, so a runaway
// page can't make the client allocate without bound. Any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
}

namespace norv::webui {

constexpr std::size_t kMaxInvokeBytes = 1u << 20;

struct InvokeArgument {
  std::string type;   // the element name: "string", "number", "true", ...
  std::string value;  // its text
};

struct InvokeCall {
  std::string name;
  std::vector<InvokeArgument> arguments;
};

// The outbound document; empty when type is not a plain element name (so
// no caller text can change the document's shape) or the value is too big.
std::string BuildInvoke(const std::string& function, const std::string& value, const std::string& type);

// Nothing when the text is too big, does not parse, or its root is not an
// <invoke> with a name.
std::optional<InvokeCall> ParseInvoke(std::string_view xml);

// The request name and arguments document of a "FlashMessage" call: the
// first <string> argument and the <string> that follows it ("" when absent).
struct FlashMessage {
  std::string request;
  std::string arguments;
};
FlashMessage FlashMessageOf(const InvokeCall& call);

// The same <invoke> document, written raw, naming another function; empty
// when the text does not parse as an <invoke> with a name.
std::string RenameInvoke(std::string_view xml, const std::string& name);

// A function's result as the movie returns it: <string>text</string>.
std::string BuildStringResult(const std::string& text);
// The text of a returned <string>, or the whole response when it is some
// other value; nothing when it does not parse.
std::optional<std::string> ParseResult(std::string_view xml);

// The document as the channel writes it: raw, without a declaration.
std::string WriteRaw(const pugi::xml_document& doc);

// The five XML entities.
std::string XmlEscape(std::string_view text);

}  // namespace norv::webui
