// The HTTP response parser on a proxy's or web server's reply: any bytes,
// split at a point the input chooses, must give a verdict without reading
// outside the text, and a finished parser must take no more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/HttpResponse.h"
#include "net/HttpResponseParser.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % (size);
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  http_client::response_parser parser;
  parser.set_max_body(1 << 16);
  http::response response;
  std::size_t offset = 0;
  for (std::size_t end : {std::min(split, length), length}) {
    while (offset < end) {
      std::size_t consumed = 0;
      const std::vector<char> piece = fuzzsupport::Exact(text + offset, end - offset);
      const boost::tribool result = parser.parse(response, piece.data(), piece.data() + piece.size(), consumed);
      if (consumed > end - offset) __builtin_trap();
      offset += consumed;
      if (boost::indeterminate(result)) break;
      // A verdict: the next response starts over.
      if (result) {
        std::size_t more = 0;
        const std::vector<char> rest = fuzzsupport::Exact(text + offset, end - offset);
        if (offset < end && parser.parse(response, rest.data(), rest.data() + rest.size(), more)) __builtin_trap();
      }
      parser.reset();
      response.clear();
    }
  }
  return 0;
}
