// The BOSH server's HTTP request parser on what a client sends: any bytes,
// read whole or split at a point the input chooses, give the same requests
// and the same verdict, and no count consumed exceeds what was offered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bosh/server/http_request_parser.h"
#include "net/HttpRequest.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

struct Outcome {
  std::vector<std::string> requests;  // method, URI, headers and body of each
  bool malformed = false;
};

std::string Flat(const http::request& r) {
  std::string out = r.method + '\n' + r.uri + '\n';
  for (const auto& [name, values] : r.headers) {
    for (const auto& value : values) out += name + ':' + value + '\n';
  }
  return out + '\n' + r.body;
}

// As the connection feeds its reads: a complete request starts the next,
// a malformed one ends the stream.
Outcome Parse(const char* text, const std::vector<std::size_t>& reads) {
  Outcome outcome;
  http::request_parser parser;
  http::request request;
  std::size_t at = 0;
  for (std::size_t end : reads) {
    while (at < end) {
      auto [result, used] = parser.parse(request, text + at, end - at);
      if (used > end - at) __builtin_trap();
      at += used;
      if (boost::indeterminate(result)) break;
      if (!result) {
        outcome.malformed = true;
        return outcome;
      }
      outcome.requests.push_back(Flat(request));
      parser.reset();
      request = http::request();
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<char> bytes = fuzzsupport::Exact(data + 1, size - 1);
  const char* text = bytes.data();
  const std::size_t length = bytes.size();
  const std::size_t split = length == 0 ? 0 : data[0] % length;
  const Outcome whole = Parse(text, {length});
  const Outcome parts = Parse(text, {split, length});
  if (whole.requests != parts.requests || whole.malformed != parts.malformed) __builtin_trap();
  return 0;
}
