#pragma once
// Reads a wire message from a body: false for malformed bytes or a missing
// required field. Unlike the library's own parse, it writes nothing to the
// process's stderr: what a peer sends is logged, if at all, by the tunnel's
// logger.
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace bosh {

bool parse_message(google::protobuf::MessageLite& message, const std::string& bytes);

}  // namespace bosh
