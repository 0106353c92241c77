/*
 * Prints a connection for logs by setting its quoted ToString() line inside a braced tag.
 */
#include "transport/Connection.h"

#include <ostream>

#include "log/Log.h"

namespace norv::transport {

std::ostream& operator<<(std::ostream& out, NorvTransport::Connection& connection) {
  out << "{Connection ";
  norv::log::WriteQuoted(out, connection.ToString());
  return out << "}";
}

}  // namespace norv::transport
