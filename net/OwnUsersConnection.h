#pragma once
// Loopback servers serve only the user running the client: any process on
// the machine can connect to them. Any thread.

class IConnection;

// True when the connecting socket of an accepted connection belongs to this
// process's effective user (looked up in /proc/net/tcp and tcp6), or when
// its owner can not be found and unknownOwnerAccepted (a peer on another
// machine, for a listener open to them). Otherwise one WARN line
// ("Refusing connection from ...") and false.
bool IsOwnUsersConnection(const IConnection& connection, bool unknownOwnerAccepted = false);
