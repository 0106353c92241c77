#include "net/AddressLookup.h"

#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <system_error>
#include <thread>

#include "net/detail/ConnectOperation.h"
#include "platform/Thread.h"

namespace net {
namespace {

// Whether reading the text asks the resolver: a host that is no IPv4
// address, with a port that reads without it (a number or a service).
bool NeedsResolver(const std::string& text) {
  if (text.empty() || text.front() == '[') return false;
  const std::string::size_type colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  in_addr numeric{};
  if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return false;
  if (port.empty()) return false;
  if (port.find_first_not_of("0123456789") == std::string::npos) return true;
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  return ::getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr;
}

void Read(const std::string& text, const AddressFound& found, bool later) {
  ACE_INET_Addr address;
  std::string host;
  const bool ok = transport::detail::ParseAddress(text, address, &host);
  found(ok, address, host, later);
}

}  // namespace

void LookUpAddress(const std::string& text, AddressFound found) {
  if (!NeedsResolver(text)) {
    Read(text, found, false);
    return;
  }
  try {
    // Detached: a look-up can't be called off, and nothing waits for one
    // that hangs, not even the program's end.
    std::thread([text, found] {
      plat::thread::SetCurrentName("AddressLookup");
      Read(text, found, true);
    }).detach();
  } catch (const std::system_error&) {
    found(false, ACE_INET_Addr(), std::string(), false);
  }
}

}  // namespace net
