#include "net/HttpHeaderMap.h"

#include <algorithm>
#include <cctype>

namespace http {

bool header_name_less::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
  });
}

void add_header(header_map& headers, const std::string& name, const std::string& value) {
  headers[name].push_back(value);
}

std::string find_header_value(const std::string& name, const header_map& headers) {
  auto it = headers.find(name);
  if (it == headers.end() || it->second.empty()) return std::string();
  return it->second.front();
}

}  // namespace http
