#pragma once
// Ports on 127.0.0.1 for servers a test starts itself.

namespace testsupport {

// A loopback port no one listened on a moment ago (bound once and
// released), for a server that must be told its port; 0 when none.
int FreeLoopbackPort();

}  // namespace testsupport
