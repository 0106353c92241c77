#pragma once
// Masks credentials in HTTP or SIP text before it is logged: the values of
// Authorization and Proxy-Authorization lines and the tokens of NTLM or
// Negotiate offers, keeping the scheme word, and the whole value of
// X-norv-room-access-key lines. Header names may be indented, as the SIP
// library's message log writes them. Everything else stays as it was.
#include <string>

namespace http_client {

std::string RedactCredentials(const std::string& text);

}  // namespace http_client
