/*
 * Keeps parsing apart from the required-field check, since the library's combined call logs
 * missing fields.
 */
#include "bosh/common/parse_message.h"

#include <google/protobuf/message_lite.h>

namespace bosh {

bool parse_message(google::protobuf::MessageLite& message, const std::string& bytes) {
  return message.ParsePartialFromString(bytes) && message.IsInitialized();
}

}  // namespace bosh
