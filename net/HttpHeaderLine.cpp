/*
 * Splits one complete header line out of a received span as views, writing to line only once every
 * check has passed.
 */
#include "net/HttpHeaderLine.h"

#include <cstring>

namespace http {

bool take_header_line(const char* data, std::size_t size, header_line& line) {
  const auto* lf = static_cast<const char*>(std::memchr(data, '\n', size));
  // The shortest line taken is "a: " plus CR LF, where lf - data is 4; the bound also keeps lf - 1
  // inside the span.
  if (lf == nullptr || lf - data < 4 || *(lf - 1) != '\r') return false;
  const char* cr = lf - 1;
  const char* p = data;
  while (p != cr && is_token_byte(*p)) ++p;
  if (p == data || cr - p < 2 || p[0] != ':' || p[1] != ' ') return false;
  const char* value = p + 2;
  for (const char* v = value; v != cr; ++v)
    if (is_control_byte(*v)) return false;
  line.name = std::string_view(data, static_cast<std::size_t>(p - data));
  line.value = std::string_view(value, static_cast<std::size_t>(cr - value));
  line.length = static_cast<std::size_t>(lf - data) + 1;
  return true;
}

}  // namespace http
