/*
 * Writes a table of network interfaces as readable text, one block of lines per row. The entry
 * point without a table fetches one from the platform layer and hands it on; the other deals with
 * an error code or an empty table first and returns, then formats the rows. The two name lookups
 * return null for a number they don't know, and the writer then prints the number itself, so an
 * unfamiliar value still reaches the report.
 */
#include "app/NetworkInterfaceReport.h"

#include <ostream>

namespace {

const char* TypeName(int type) {
  switch (type) {
    case 1: return "Other";
    case 6: return "Ethernet";
    case 9: return "Token Ring";
    case 23: return "PPP";
    case 24: return "Software Lookback";
    case 37: return "ATM";
    case 71: return "IEEE 802.11 Wireless";
    case 131: return "Tunnel type encapsulation";
    case 144: return "IEEE 1394 Firewire";
    default: return nullptr;
  }
}

const char* StatusName(int status) {
  static const char* const kNames[] = {"Non Operational", "Unreasonable", "Disconnected",
                                       "Connecting",      "Connected",    "Operational"};
  // The status becomes an array index, so both ends are checked first: 5 gives "Operational",
  // while 6 or -1 gives null.
  return status >= 0 && status <= 5 ? kNames[status] : nullptr;
}

}  // namespace

void WriteNetworkInterfaceReport(std::ostream& out, const std::variant<std::vector<plat::sys::IfRow>, int>& table) {
  if (const int* error = std::get_if<int>(&table)) {
    out << "GetIfTable failed with error: " << *error << "\n";
    return;
  }
  // An error has already returned above, so this get can't throw.
  const auto& rows = std::get<std::vector<plat::sys::IfRow>>(table);
  if (rows.empty()) {
    out << "GetIfTable failed with error: " << 0 << "\n";
    return;
  }
  out << rows.size() << " network interfaces\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    out << "Index: " << row.index << " InterfaceName[" << i << "]: " << row.name << "\n";
    out << "Description[" << i << "]: " << row.description << "\n";
    out << "Index[" << i << "]: " << row.index << " Type[" << i << "]: ";
    if (const char* name = TypeName(row.type))
      out << name;
    else
      out << "Unknown type: " << row.type;
    out << "\n";
    out << "Mtu[" << i << "]: " << row.mtu << "\n";
    out << "Speed[" << i << "]: " << row.speed << "\n";
    out << "Physical Addr: ";
    static const char* digits = "0123456789ABCDEF";
    for (size_t b = 0; b < row.phys.size(); ++b) {
      if (b) out << '-';
      // High half first, then low, so each byte takes two digits: 0x0F is written as 0F.
      out << digits[row.phys[b] >> 4] << digits[row.phys[b] & 0xF];
    }
    out << "\n";
    out << "Admin Status[" << i << "]: " << row.adminStatus << " Oper Status[" << i << "]: ";
    if (const char* name = StatusName(row.operStatus))
      out << name << "\n";
    else
      out << "Unknown status: " << row.operStatus;
    out << "\n";
  }
}

void NetworkInterfaceReport(std::ostream& out) { WriteNetworkInterfaceReport(out, plat::sys::Interfaces()); }
