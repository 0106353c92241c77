#pragma once
// The two error categories of the tunnel: "BOSH Library" for conditions the
// library detects, "BOSH Protocol" for the condition codes on the wire
// (bosh::Error::Code). Each category is one object for the whole process;
// error values compare by it.
#include <boost/system/error_code.hpp>

namespace bosh {

enum library_error {
  none = 0,
  session_reset = 1,
  session_timed_out = 2,
  operation_canceled = 3,
  invalid_session = 4,
  http_error = 5,
  receive_buffer_overflow = 6,
  proxy_auth_required = 7,
  ssl_error = 8,
};

const boost::system::error_category& get_error_category();
const boost::system::error_category& get_protocol_error_category();

inline boost::system::error_code make_error(library_error e) { return {e, get_error_category()}; }
// A protocol condition code (bosh::Error::Code) as an error value.
inline boost::system::error_code make_protocol_error(int code) { return {code, get_protocol_error_category()}; }

}  // namespace bosh
