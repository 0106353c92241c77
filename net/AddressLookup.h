#pragma once
// The address of a connect's "host:port" text (read as IConnector reads it),
// without keeping the caller waiting for the resolver, which may take many
// seconds or never answer: a name is looked up on a thread of its own.

#include <functional>
#include <string>

class ACE_INET_Addr;

namespace net {

// ok false when the text can't be read or the name has no address; host is
// the text's host part (empty for a port alone), without brackets. later is
// false when found runs on the caller's thread before LookUpAddress returns
// (a numeric address, a text that can't be read), true when it runs on the
// look-up's thread. The resolver's own limits end the wait; a caller that
// no longer wants the answer drops it.
using AddressFound =
    std::function<void(bool ok, const ACE_INET_Addr& address, const std::string& host, bool later)>;
void LookUpAddress(const std::string& text, AddressFound found);

}  // namespace net
