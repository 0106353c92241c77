/*
 * Encodes through the kit and decodes by hand, six bits a character.
 */
#include "net/HttpBase64.h"

#include <cstdint>

#include "platform/kit/CvlBase64.h"

namespace http_client {

std::string Base64Encode(const std::string& bytes) {
  // One byte beyond the encoded length, cut off again by the resize to the returned count.
  std::string out(CvlBase64EncodedLength(bytes.size()) + 1, '\0');
  out.resize(CvlBase64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out[0]));
  return out;
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = CvlBase64Value(static_cast<unsigned char>(c));
    if (v < 0) break;
    // "TWE=" gives "M" after 12 bits and "a" after 18; the last two are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace http_client
