#pragma once
// Header names compare without regard to case, so lookups ignore case, a value
// added under a differently-cased name joins the existing entry (keeping the
// name as first added), and requests go on the wire sorted by name.
#include <map>
#include <string>
#include <vector>

namespace http {

struct header_name_less {
  bool operator()(const std::string& a, const std::string& b) const;
};

using header_map = std::map<std::string, std::vector<std::string>, header_name_less>;

// Appends value to the entry of name, creating the entry when absent.
void add_header(header_map& headers, const std::string& name, const std::string& value);

// First value stored under name, or an empty text.
std::string find_header_value(const std::string& name, const header_map& headers);

}  // namespace http
