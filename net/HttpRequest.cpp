/*
 * Writes a request as HTTP/1.0 text, either as a list of views or appended to a string in two
 * parts. Both forms give each header value its own line and generate a Content-Length line only
 * when the body is non-empty and names_length finds no such header.
 */
#include "net/HttpRequest.h"

namespace http {

namespace {
const char kSpace[] = " ";
const char kVersion[] = "HTTP/1.0";
const char kCrlf[] = "\r\n";
const char kNameSeparator[] = ": ";
const char kContentLength[] = "Content-Length";
}  // namespace

std::vector<std::string_view> request::to_buffers() {
  std::vector<std::string_view> out;
  to_buffers(out);
  return out;
}

void request::to_buffers(std::vector<std::string_view>& out) {
  out.clear();
  // Six views for the request line, one for the blank line, one for the body, and four per header;
  // further values or a generated length just grow the vector, which leaves the viewed texts where
  // they are.
  out.reserve(8 + headers.size() * 4);
  out.emplace_back(method);
  out.emplace_back(kSpace);
  out.emplace_back(uri);
  out.emplace_back(kSpace);
  out.emplace_back(kVersion);
  out.emplace_back(kCrlf);
  for (const auto& entry : headers) {
    for (const auto& value : entry.second) {
      out.emplace_back(entry.first);
      out.emplace_back(kNameSeparator);
      out.emplace_back(value);
      out.emplace_back(kCrlf);
    }
  }
  if (!body.empty() && !names_length()) {
    // Kept in a member because out holds a view of it after this function returns.
    content_length_text = std::to_string(body.size());
    out.emplace_back(kContentLength);
    out.emplace_back(kNameSeparator);
    out.emplace_back(content_length_text);
    out.emplace_back(kCrlf);
  }
  out.emplace_back(kCrlf);
  if (!body.empty()) out.emplace_back(body);
}

// Appends without clearing, so head_end can continue on the same string.
void request::head_lines(std::string& out) const {
  out.append(method).append(kSpace).append(uri).append(kSpace).append(kVersion).append(kCrlf);
  for (const auto& entry : headers) {
    for (const auto& value : entry.second) out.append(entry.first).append(kNameSeparator).append(value).append(kCrlf);
  }
}

void request::head_end(std::string& out) {
  if (!body.empty() && !names_length()) {
    content_length_text = std::to_string(body.size());
    out.append(kContentLength).append(kNameSeparator).append(content_length_text).append(kCrlf);
  }
  out.append(kCrlf);
}

// The presence test is a case-sensitive substring search in each name: a
// lower-case "content-length" does not suppress the generated line.
bool request::names_length() const {
  for (const auto& entry : headers) {
    if (entry.first.find(kContentLength) != std::string::npos) return true;
  }
  return false;
}

}  // namespace http
