#pragma once
// Ports on 127.0.0.1 for servers a test starts itself.

#include <sys/types.h>

#include <cstdint>

namespace testsupport {

// A loopback port no one listened on a moment ago (bound once and
// released), for a server that must be told its port; 0 when none.
int FreeLoopbackPort();
// The same for UDP.
int FreeLoopbackUdpPort();
// A free UDP port whose TCP twin and the TCP port after it are free too,
// for a SIP agent that listens on UDP and TCP there and for TLS next to it.
int FreeLoopbackSipPort();

// Whether something listens on 127.0.0.1:port.
bool IsListening(std::uint16_t port);

// Whether process pid itself listens on 127.0.0.1:port. A server started on
// a port from FreeLoopbackPort can lose it to another program before it
// binds; a connect probe would then reach that other program. ipv6: on
// [::1]:port instead.
bool ListensOn(pid_t pid, std::uint16_t port, bool ipv6 = false);

}  // namespace testsupport
