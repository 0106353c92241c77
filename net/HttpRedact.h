#pragma once
// Masks credentials in HTTP text before it is logged: the values of
// Authorization and Proxy-Authorization lines, and the tokens of NTLM or
// Negotiate offers, keeping the scheme word. Everything else stays as it was.
#include <string>

namespace http_client {

std::string RedactCredentials(const std::string& text);

}  // namespace http_client
