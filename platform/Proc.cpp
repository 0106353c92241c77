#include "platform/Proc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace plat::proc {

namespace {

constexpr std::int64_t kUnsetSessionId = 4294967295LL;  // (u32)-1 as the kernel writes it

std::string ProcPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

std::string ReadExe(pid_t pid) {
  const std::string link = ProcPath(pid, "exe");
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Real and effective uid from the "Uid:" line of /proc/<pid>/status.
bool ReadUids(pid_t pid, uid_t& real, uid_t& effective) {
  std::string status;
  if (!ReadProcFile(ProcPath(pid, "status"), status)) return false;
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long r = 0, e = 0;
    if (!(fields >> r >> e)) return false;
    real = static_cast<uid_t>(r);
    effective = static_cast<uid_t>(e);
    return true;
  }
  return false;
}

// The value of one variable in /proc/<pid>/environ; empty when unset or
// unreadable (only our own processes' environments are readable).
std::string ReadEnvironValue(pid_t pid, const std::string& name) {
  std::string environ;
  if (!ReadProcFile(ProcPath(pid, "environ"), environ)) return {};
  const std::string prefix = name + "=";
  std::size_t pos = 0;
  while (pos < environ.size()) {
    std::size_t end = environ.find('\0', pos);
    if (end == std::string::npos) end = environ.size();
    if (environ.compare(pos, prefix.size(), prefix) == 0)
      return environ.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return {};
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ParsePid(const char* name, pid_t& pid) {
  if (!name[0]) return false;
  long value = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 0x7FFFFFFF) return false;
  }
  pid = static_cast<pid_t>(value);
  return pid > 0;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// A process can end between our open and read of its /proc files; read()
// then fails with ESRCH, which a stream would raise as an exception.
bool ReadProcFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    return n == 0;
  }
}

bool Snapshot(std::vector<ProcInfo>& out) {
  out.clear();
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) {
    pid_t pid = 0;
    if (!ParsePid(entry->d_name, pid)) continue;
    ProcInfo info;
    info.pid = pid;
    uid_t realUid = 0;
    // A process that ended between readdir and here is simply not listed.
    if (!ReadUids(pid, realUid, info.uid)) continue;
    info.exePath = ReadExe(pid);
    if (!info.exePath.empty()) {
      info.exeName = BaseName(info.exePath);
      // A running program whose file was replaced still has its name.
      const std::string deleted = kReplacedFileSuffix;
      if (info.exeName.size() > deleted.size() &&
          info.exeName.compare(info.exeName.size() - deleted.size(), deleted.size(), deleted) == 0)
        info.exeName.resize(info.exeName.size() - deleted.size());
    } else {
      std::string comm;
      if (ReadProcFile(ProcPath(pid, "comm"), comm)) {
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        info.exeName = comm;
      }
    }
    info.startTime = CreationTime(pid);
    info.sessionId = SessionId(pid);
    out.push_back(std::move(info));
  }
  closedir(dir);
  return true;
}

std::uint64_t CreationTime(pid_t pid) {
  if (pid <= 0) return 0;
  std::string stat;
  if (!ReadProcFile(ProcPath(pid, "stat"), stat)) return 0;
  // The command name in parentheses may itself hold ')' and blanks: the
  // fields start after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ')'; the start time is field 22.
  for (int index = 3; index < 22; ++index)
    if (!(fields >> field)) return 0;
  std::uint64_t start = 0;
  if (!(fields >> start)) return 0;
  return start;
}

std::int64_t SessionId(pid_t pid) {
  if (pid <= 0) return -1;
  std::string text;
  if (!ReadProcFile(ProcPath(pid, "sessionid"), text)) return -1;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) return -1;
  if (value >= static_cast<unsigned long long>(kUnsetSessionId)) return -1;
  return static_cast<std::int64_t>(value);
}

SessionMatch CompareSessions(pid_t a, pid_t b) {
  uid_t realA = 0, uidA = 0, realB = 0, uidB = 0;
  if (!ReadUids(a, realA, uidA) || !ReadUids(b, realB, uidB) || uidA != uidB) return SessionMatch::kDifferent;
  const std::int64_t sessionA = SessionId(a);
  const std::int64_t sessionB = SessionId(b);
  if (sessionA >= 0 && sessionB >= 0) return sessionA == sessionB ? SessionMatch::kSame : SessionMatch::kDifferent;
  // Without audit sessions the desktop's XDG_SESSION_ID tells sessions apart.
  const std::string xdgA = ReadEnvironValue(a, "XDG_SESSION_ID");
  const std::string xdgB = ReadEnvironValue(b, "XDG_SESSION_ID");
  if (!xdgA.empty() && !xdgB.empty()) return xdgA == xdgB ? SessionMatch::kSame : SessionMatch::kDifferent;
  return sessionA < 0 && sessionB < 0 ? SessionMatch::kUnknown : SessionMatch::kDifferent;
}

bool SameSession(pid_t a, pid_t b) { return CompareSessions(a, b) != SessionMatch::kDifferent; }

bool RunsReplacedFile(pid_t pid, const std::string& exePath) {
  return pid > 0 && !exePath.empty() && ReadExe(pid) == exePath + kReplacedFileSuffix;
}

bool Terminate(pid_t pid, std::uint64_t startTime, const std::string& exePath, bool alsoReplaced) {
  if (pid <= 0 || startTime == 0 || exePath.empty()) return false;
  // Holding a pidfd pins the process we check: if the pid is reused after
  // this point the signal goes nowhere instead of to a stranger.
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0 && errno != ENOSYS) return false;
  bool allowed = false;
  uid_t real = 0, effective = 0;
  // Read after the pidfd is open: a match means the pidfd holds the very
  // process that was seen.
  if (ReadUids(pid, real, effective) && real == getuid() && effective == geteuid() &&
      CreationTime(pid) == startTime) {
    struct stat wanted = {};
    struct stat running = {};
    allowed = stat(exePath.c_str(), &wanted) == 0 && stat(ProcPath(pid, "exe").c_str(), &running) == 0 &&
              wanted.st_dev == running.st_dev && wanted.st_ino == running.st_ino;
    if (!allowed && alsoReplaced) allowed = RunsReplacedFile(pid, exePath);
  }
  bool sent = false;
  if (allowed) {
    if (pidfd >= 0)
      sent = syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    else
      sent = kill(pid, SIGKILL) == 0;
  }
  if (pidfd >= 0) close(pidfd);
  return sent;
}

}  // namespace plat::proc
