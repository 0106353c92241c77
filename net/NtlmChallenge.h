#pragma once
// A proxy's NTLM challenge (the type-2 message), checked and put into the
// form the system's NTLM mechanism reads safely before it ever sees it: the
// mechanism trusts the message's own lengths and offsets, so a short or
// inconsistent one must never reach it.
#include <string>

namespace proxy_connect {

// True when message is a challenge the client can answer: the signature and
// type, a whole header (48 bytes; the version field may be missing), a
// character set and the NTLM flag, target information (when there is any)
// as a list that ends in its terminator, and a target name wherever the
// flags announce a target type. prepared is then the message the mechanism
// gets: a field that lies outside the message or inside the header made
// empty (both fields are informational, and some proxies send them so), and
// the header completed with a zero version where it was left out. Otherwise
// false, with the reason in fault.
bool PrepareNtlmChallenge(const std::string& message, std::string& prepared, std::string& fault);

}  // namespace proxy_connect
