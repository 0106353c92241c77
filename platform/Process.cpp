#include "platform/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/Clock.h"

extern char** environ;

namespace plat::proc {

sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

namespace {

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps the child when it has ended: true with the code, false while it runs.
bool TryReap(pid_t pid, std::optional<int>& code, bool& failed) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    failed = true;
    return false;
  }
  if (r == 0) return false;
  code = ExitCode(status);
  return true;
}

// The program a bare name means: the first executable file of that name in
// an absolute folder of $PATH (the system's default path without one). An
// empty or relative entry would name the current folder, wherever the user
// started us from (a download folder, say), and is passed over.
std::string FindInPath(const std::string& name) {
  const char* value = getenv("PATH");
  const std::string folders = value != nullptr ? value : "/bin:/usr/bin";
  for (std::size_t at = 0; at <= folders.size();) {
    std::size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(at, end - at);
    at = end + 1;
    if (folder.empty() || folder[0] != '/') continue;
    const std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string program = argv[0];
  if (options.searchPath && program.find('/') == std::string::npos) {
    program = FindInPath(program);
    if (program.empty()) {
      errno = ENOENT;
      return -1;
    }
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Our sockets and files are none of a helper's business.
  if (options.passFd >= 0) {
    // glibc clears close-on-exec also when passFd is already 3.
    posix_spawn_file_actions_adddup2(&actions, options.passFd, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  if (options.nullStdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // SIGPIPE is ignored in this process, and an ignored signal would stay
  // ignored across exec.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

namespace {

// Waits for the child until the deadline (none: for ever). A pidfd becomes
// readable when the process ends, so the wait needs no polling loop; only
// without one (no descriptor left) does it look again every 100 ms.
std::optional<int> WaitUntil(pid_t pid, std::optional<std::uint64_t> deadline) {
  if (pid <= 0) return std::nullopt;
  std::optional<int> code;
  bool failed = false;
  if (TryReap(pid, code, failed) || failed) return code;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    if (TryReap(pid, code, failed) || failed) break;
    int waitMs = pidfd >= 0 ? -1 : 100;
    if (deadline) {
      const std::uint64_t now = MonotonicMs();
      if (now >= *deadline) break;
      const std::uint64_t left = std::min<std::uint64_t>(*deadline - now, 0x7FFFFFFF);
      waitMs = waitMs < 0 ? static_cast<int>(left) : std::min(waitMs, static_cast<int>(left));
    }
    pollfd p{pidfd, POLLIN, 0};
    const int r = poll(&p, pidfd >= 0 ? 1 : 0, waitMs);
    if (r < 0 && errno != EINTR) break;
  }
  if (pidfd >= 0) close(pidfd);
  return code;
}

}  // namespace

std::optional<int> Wait(pid_t pid, std::chrono::milliseconds timeout) {
  return WaitUntil(pid, MonotonicMs() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, timeout.count())));
}

std::optional<int> WaitForEnd(pid_t pid) { return WaitUntil(pid, std::nullopt); }

void ReapOwnChildren() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace plat::proc
