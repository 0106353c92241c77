#pragma once
// Error categories of the codes the HTTP clients hand to their handlers.
#include <boost/system/error_code.hpp>

namespace http_client {

// "BOSH Library": 2 "Session timed out", 7 "Proxy authentication required", ...
const boost::system::error_category& library_error_category();
// "BOSH Protocol": 0 "Success", 1 "Access denied", 4 "Party shutdown", 8 "Failed to parse packet", ...
const boost::system::error_category& protocol_error_category();

enum library_error { SESSION_TIMED_OUT = 2, PROXY_AUTH_REQUIRED = 7 };
enum protocol_error { PROTO_SUCCESS = 0, ACCESS_DENIED = 1, PARTY_SHUTDOWN = 4, FAILED_TO_PARSE = 8 };

}  // namespace http_client
