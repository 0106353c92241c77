#pragma once
// Processes as /proc shows them. A "session" is the login session of a uid.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat::proc {

struct ProcInfo {
  pid_t pid = 0;
  std::string exePath;   // readlink of /proc/<pid>/exe; empty when unreadable
  std::string exeName;   // basename of exePath, else the comm name
  uid_t uid = 0;
  std::uint64_t startTime = 0;  // clock ticks since boot; 0 when unknown
  std::int64_t sessionId = -1;  // audit session id, -1 when unset
};

// Every process currently visible. False when /proc can't be read.
bool Snapshot(std::vector<ProcInfo>& out);
// Start time of a process in clock ticks since boot; 0 when unknown.
std::uint64_t CreationTime(pid_t pid);
// Login session of a process: its audit session id, else -1 (unset or gone).
std::int64_t SessionId(pid_t pid);
// True when both processes belong to the same uid and login session.
bool SameSession(pid_t a, pid_t b);
// SIGKILL, only for a process of our own uid whose executable is exePath.
bool Terminate(pid_t pid, const std::string& exePath);

}  // namespace plat::proc
