#pragma once
// Where the screen-sharing session may accept local viewers. Filled from the
// ini file's "VNC_Server" section at start-up on the main thread; read-only
// afterwards.

#include <string>

struct VncServerSettings {
  bool enabled = false;
  std::string hostip = "127.0.0.1";
  std::string port = "5900";
  // The ini file allows a non-loopback hostip (allow_remote_hostip=yes):
  // viewers from other machines are served too.
  bool allowRemote = false;
};
