#include "net/HttpHeaderMap.h"

#include <algorithm>

namespace http {

namespace {

// Header names are ASCII tokens, compared without regard to ASCII case
// whatever locale the process runs in.
int FoldAscii(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

}  // namespace

// Bytes that are equal need no case folding, and names compared in a map
// mostly are spelt alike.
bool header_name_less::operator()(std::string_view a, std::string_view b) const {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    const int x = FoldAscii(static_cast<unsigned char>(a[i]));
    const int y = FoldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void add_header(header_map& headers, const std::string& name, const std::string& value) {
  headers[name].push_back(value);
}

void header_spares::take_all(header_map& headers) {
  while (!headers.empty()) nodes_.push_back(headers.extract(headers.begin()));
}

// Heads written from a header map come in its order, so a new name mostly
// sorts after every name there: one comparison finds it absent and its place.
void header_spares::add(header_map& headers, std::string_view name, const char* first, const char* last) {
  const bool last_place = headers.empty() || headers.key_comp()(headers.rbegin()->first, name);
  const auto hint = last_place ? headers.end() : headers.lower_bound(name);
  if (hint != headers.end() && !headers.key_comp()(name, hint->first)) {
    hint->second.emplace_back(first, last);
    return;
  }
  if (nodes_.empty()) {
    headers.emplace_hint(hint, std::string(name), std::vector<std::string>())
        ->second.emplace_back(first, last);
    return;
  }
  header_map::node_type node = std::move(nodes_.back());
  nodes_.pop_back();
  node.key() = name;
  std::vector<std::string>& values = node.mapped();
  if (values.empty()) {
    values.emplace_back(first, last);
  } else {
    values.resize(1);
    values.front().assign(first, last);
  }
  headers.insert(hint, std::move(node));
}

std::string find_header_value(const std::string& name, const header_map& headers) {
  return first_header_value(name, headers);
}

const std::string& first_header_value(std::string_view name, const header_map& headers) {
  static const std::string none;
  auto it = headers.find(name);
  if (it == headers.end() || it->second.empty()) return none;
  return it->second.front();
}

}  // namespace http
