/*
 * Prints a destination as its quoted text, through a non-const reference because ToString is
 * non-const.
 */
#include "transport/MuxControl.h"

#include <ostream>

#include "log/Log.h"

namespace norv::transport {

std::ostream& operator<<(std::ostream& out, NorvTransport::MuxControl& control) {
  out << "{MUX Control ";
  norv::log::WriteQuoted(out, control.ToString());
  return out << "}";
}

}  // namespace norv::transport
