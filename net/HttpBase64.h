#pragma once
// Base64 of the HTTP authentication texts (standard alphabet, "=" padding,
// always one line).
#include <string>

namespace http_client {

std::string Base64Encode(const std::string& bytes);

// Decoding stops at the first "=" or at the first character outside the
// alphabet; a last group of two or three characters gives one or two bytes.
std::string Base64Decode(const std::string& text);

}  // namespace http_client
