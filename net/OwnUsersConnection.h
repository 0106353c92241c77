#pragma once
// Loopback servers serve only the user running the client: any process on
// the machine can connect to them. Any thread.

class IConnection;

// True when the connecting socket of an accepted connection belongs to this
// process's effective user (looked up in /proc/net/tcp and tcp6). Otherwise
// one WARN line ("Refusing connection from ...") and false, also when the
// owner can not be found.
bool IsOwnUsersConnection(const IConnection& connection);
