#pragma once
// Header names compare without regard to case, so lookups ignore case, a value
// added under a differently-cased name joins the existing entry (keeping the
// name as first added), and requests go on the wire sorted by name.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Transparent, so a name can be looked up as it lies in a received buffer.
struct header_name_less {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using header_map = std::map<std::string, std::vector<std::string>, header_name_less>;

// Entries taken out of emptied maps, filled again by later additions: a
// stream of like messages then keeps its header storage.
class header_spares {
 public:
  // Empties headers into the spares.
  void take_all(header_map& headers);
  // Appends the text [first, last) to the entry of name, creating the entry
  // (from a spare when there is one) when absent.
  void add(header_map& headers, std::string_view name, const char* first, const char* last);

 private:
  std::vector<header_map::node_type> nodes_;
};

// Appends value to the entry of name, creating the entry when absent.
void add_header(header_map& headers, const std::string& name, const std::string& value);

// First value stored under name, or an empty text.
std::string find_header_value(const std::string& name, const header_map& headers);
// The same without a copy; valid while headers is unchanged.
const std::string& first_header_value(std::string_view name, const header_map& headers);

}  // namespace http
