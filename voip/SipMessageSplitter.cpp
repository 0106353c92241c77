#include "voip/SipMessageSplitter.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "platform/Text.h"

namespace norv::impl {

namespace {

// The value of the first header named long or compact (case-insensitive),
// trimmed; nullopt without one.
std::optional<std::string> Header(const std::string& head, const char* longName, const char* compactName) {
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      name = plat::text::AsciiLower(std::move(name));
      if (name == longName || name == compactName) {
        std::string value = line.substr(colon + 1);
        const std::size_t first = value.find_first_not_of(" \t");
        const std::size_t last = value.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
      }
    }
    start = end;
  }
  return std::nullopt;
}

}  // namespace

void SipMessageSplitter::Append(const char* data, std::size_t size) { buffer_.append(data, size); }

std::optional<std::string> SipMessageSplitter::Next() {
  if (buffer_.empty()) return std::nullopt;
  if (passing_) return std::exchange(buffer_, std::string());
  const std::size_t text = buffer_.find_first_not_of("\r\n");
  if (text != 0) {
    const std::size_t count = text == std::string::npos ? buffer_.size() : text;
    std::string ends = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return ends;
  }
  const std::size_t headEnd = buffer_.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    if (buffer_.size() <= kMaxHeaderBytes) return std::nullopt;
    passing_ = true;
    return std::exchange(buffer_, std::string());
  }
  const std::string head = buffer_.substr(0, headEnd + 2);
  std::size_t body = 0;
  if (const std::optional<std::string> length = Header(head, "content-length", "l")) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(length->c_str(), &end, 10);
    if (length->empty() || *end != '\0' || value > (1u << 24)) {
      passing_ = true;
      return std::exchange(buffer_, std::string());
    }
    body = static_cast<std::size_t>(value);
  }
  const std::size_t whole = headEnd + 4 + body;
  if (buffer_.size() < whole) return std::nullopt;
  std::string message = buffer_.substr(0, whole);
  buffer_.erase(0, whole);
  return message;
}

std::string SipMessageSplitter::Method(const std::string& message) {
  const std::size_t space = message.find(' ');
  const std::size_t line = message.find("\r\n");
  if (space == std::string::npos || space == 0 || (line != std::string::npos && space > line)) return "";
  const std::string first = message.substr(0, space);
  if (first.compare(0, 4, "SIP/") == 0) return "";
  for (const char c : first)
    if (!std::isupper(static_cast<unsigned char>(c))) return "";
  return first;
}

std::string SipMessageSplitter::CallId(const std::string& message) {
  const std::size_t headEnd = message.find("\r\n\r\n");
  return Header(message.substr(0, headEnd == std::string::npos ? message.size() : headEnd + 2), "call-id", "i")
      .value_or("");
}

}  // namespace norv::impl
