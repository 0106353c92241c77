#pragma once
// Texts of wire messages and raw bodies for the tunnel's log lines. Payloads
// carry screen content and keystrokes and the session id is the session's
// key, so no bytes field is ever written: it shows as its length, e.g.
// `payload: <10240 bytes>`; everything else keeps the one-line text form.
#include <cstddef>
#include <string>

namespace google::protobuf {
class Message;
}

namespace bosh {

// The message's one-line text form with every bytes field replaced by its
// length.
std::string log_text(const google::protobuf::Message& message);
// "<n bytes>": how a body or a session id that must not be logged shows.
std::string log_size(std::size_t bytes);

}  // namespace bosh
