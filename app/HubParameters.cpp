/*
 * Fills the hub fields from a START param by searching the whole text once per key, so the order
 * of its fields doesn't matter. Values are copied as they stand, with no percent-decoding. Parse
 * takes the keys in a fixed order, which decides which missing required key is thrown first.
 */
#include "app/HubParameters.h"

namespace {

// The value of the first "key=value" field whose name is exactly key. A field
// without "=" has an empty value.
bool FindField(const std::string& param, const std::string& key, std::string& value) {
  size_t start = 0;
  // "<=" lets an empty last field be examined; after the last field start is size + 1 and the loop
  // ends.
  while (start <= param.size()) {
    size_t end = param.find('&', start);
    if (end == std::string::npos) end = param.size();
    const size_t equals = param.find('=', start);
    // An "=" past the field's end belongs to a later field: in "a&b=1" end is 1 and equals is 3,
    // so the first name is "a".
    const size_t nameEnd = (equals == std::string::npos || equals > end) ? end : equals;
    if (param.compare(start, nameEnd - start, key) == 0) {
      value = nameEnd < end ? param.substr(nameEnd + 1, end - nameEnd - 1) : std::string();
      return true;
    }
    start = end + 1;
  }
  return false;
}

void Take(const std::string& param, const char* key, bool required, std::string& field) {
  if (!FindField(param, key, field)) {
    if (required) throw std::string(key);
    field.clear();
  }
}

}  // namespace

void HubParameters::Parse(const std::string& param) {
  Take(param, "hubhost", true, hubhost);
  Take(param, "hubport", true, hubport);
  Take(param, "ssl_hubhost", false, ssl_hubhost);
  Take(param, "ssl_hubport", false, ssl_hubport);
  Take(param, "bosh_hubhost", false, bosh_hubhost);
  Take(param, "bosh_hubport", false, bosh_hubport);
  Take(param, "appid", true, appid);
  Take(param, "hostid", true, hostid);
  has_ssl_port = !ssl_hubport.empty();
  Take(param, "sharer", false, sharer);
}
