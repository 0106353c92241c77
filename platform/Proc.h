#pragma once
// Processes as /proc shows them. A "session" is the login session of a uid.
// Any thread may call these.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat::proc {

struct ProcInfo {
  pid_t pid = 0;
  std::string exePath;   // readlink of /proc/<pid>/exe; empty when unreadable
  std::string exeName;   // basename of exePath (without " (deleted)"), else the comm name
  uid_t uid = 0;         // effective uid
  std::uint64_t startTime = 0;  // clock ticks since boot; 0 when unknown
  std::int64_t sessionId = -1;  // audit session id, -1 when unset
};

// A /proc file read whole; false when it can't be opened or read, e.g. its
// process ended between the open and the read (never an exception).
bool ReadProcFile(const std::string& path, std::string& out);
// Every process currently visible. False when /proc can't be read.
bool Snapshot(std::vector<ProcInfo>& out);
// Start time of a process in clock ticks since boot; 0 when unknown.
std::uint64_t CreationTime(pid_t pid);
// Login session of a process: its audit session id, else -1 (unset or gone).
std::int64_t SessionId(pid_t pid);
// Whether two processes share a uid and login session: equal audit session
// ids when both have one, else equal XDG_SESSION_ID in their environments
// when both show one. kUnknown: same uid, but neither has an audit session
// and the desktop's ids don't tell (one or both lack it).
enum class SessionMatch { kSame, kDifferent, kUnknown };
SessionMatch CompareSessions(pid_t a, pid_t b);
// kSame, or kUnknown (the uid is then the session).
bool SameSession(pid_t a, pid_t b);
// SIGKILL, only for the process seen at pid with startTime (as CreationTime
// read it then: a pid freed since and handed to another process names that
// one now), of our own uid, whose executable is the file exePath names (same
// device and inode). With alsoReplaced, also one that runs an earlier file
// of that path, since replaced or removed there (see RunsReplacedFile). True
// when the signal was sent.
bool Terminate(pid_t pid, std::uint64_t startTime, const std::string& exePath, bool alsoReplaced = false);
// Whether the process runs a file that stood at exePath and has since been
// replaced or removed there: an installation over a running program leaves
// it running the old file, which /proc names "<exePath> (deleted)".
bool RunsReplacedFile(pid_t pid, const std::string& exePath);
// What /proc appends to the file of a program replaced or removed while it ran.
inline constexpr char kReplacedFileSuffix[] = " (deleted)";

}  // namespace plat::proc
