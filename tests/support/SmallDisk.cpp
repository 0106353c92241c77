/*
 * Runs a callback in a forked child that sees the given folder as a full 64 KiB tmpfs. The child
 * sets up its namespace, mounts and fills the tmpfs, calls the body, sends its report through a
 * pipe and ends with one of three exit codes. The parent reads the pipe up to its end or a time
 * limit, then reaps the child and turns the exit code into the outcome.
 */
#include "support/SmallDisk.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/HangLimit.h"

namespace testsupport {
namespace {

constexpr int kPassed = 0;
constexpr int kFailed = 1;
// Kept apart from a failure: the parent leaves ran false for this code, so a caller can tell a
// machine that can't do the mount from a body that failed.
constexpr int kNoNamespace = 77;

// No O_CREAT, as the targets are existing proc files. The text goes out in a single write because
// the kernel takes an id map in one write only; a short write counts as failure.
bool WriteText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the child: a private mount namespace, the caller's ids kept.
std::string EnterMountNamespace() {
  // Read before unshare: in a new user namespace without a map, these calls return the overflow id
  // instead of the caller's.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  } else {
    // Both flags in one call: the kernel makes the user namespace first, and the rights gained in
    // it allow the mount namespace.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNS): ") + std::strerror(errno);
    // The order matters: without privilege the kernel refuses gid_map until setgroups is denied.
    // Each map covers one id, so uid 1000 writes "1000 1000 1" and stays 1000 inside.
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return "cannot map the user namespace's ids";
  }
  // The mount below must not reach the caller's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  return {};
}

// Fills the folder until the file system refuses more.
bool Fill(const std::string& folder) {
  const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char block[4096] = {};
  for (;;) {
    // With 4 KiB pages, 64 KiB takes 16 of these blocks and the next write fails with ENOSPC. Any
    // other error, or a write of nothing, means the folder is not known to be full.
    const ssize_t n = ::write(fd, block, sizeof block);
    if (n > 0) continue;
    const bool full = n < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
  }
}

}  // namespace

SmallDiskOutcome RunOnFullDisk(const std::string& folder,
                               const std::function<bool(std::string& report)>& body, int spareFiles) {
  SmallDiskOutcome outcome;
  int pipeFds[2];
  // Close-on-exec keeps the write end out of programs the body starts; one that held it would keep
  // the parent from seeing the report end.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.why = "pipe2 failed";
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    outcome.why = "fork failed";
    return outcome;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string report = EnterMountNamespace();
    // Stays at this value when the namespace or the tmpfs mount fails; later steps replace it.
    int code = kNoNamespace;
    if (report.empty()) {
      // With spareFiles 3 the options become "size=64k,mode=0700,nr_inodes=5"; a negative value
      // sets no inode limit.
      std::string options = "size=64k,mode=0700";
      // The root folder and the filler take one inode each.
      if (spareFiles >= 0) options += ",nr_inodes=" + std::to_string(2 + spareFiles);
      if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        report = std::string("mounting a tmpfs: ") + std::strerror(errno);
      } else if (!Fill(folder)) {
        report = "the tmpfs did not fill up";
        code = kFailed;
      } else {
        code = body(report) ? kPassed : kFailed;
      }
    }
    // Sent after the body has returned, so a hung body leaves no report. _exit then skips the exit
    // handlers and static destructors copied from the parent.
    ssize_t ignored = ::write(pipeFds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(code);
  }
  ::close(pipeFds[1]);
  // One deadline for the whole report: the time left is worked out anew on each pass, so
  // interrupted calls and partial reads don't extend it.
  const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  char buffer[4096];
  bool ended = false;  // the child closed its report, as it does on exit
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed, which is why the parent closed its own copy
    // before this loop.
    if (n <= 0) {
      ended = true;
      break;
    }
    outcome.why.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // Time-out or a failed poll: the child is killed first, so that the wait after it can't block on
  // a hung body. It counts as run but not passed.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    outcome.why += " (the child hung and was killed)";
    outcome.ran = true;
    return outcome;
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // ran stays false here, and why already holds the reason read from the pipe.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return outcome;
  outcome.ran = true;
  outcome.passed = WIFEXITED(status) && WEXITSTATUS(status) == kPassed;
  if (!WIFEXITED(status))
    outcome.why += " (the child died of signal " + std::to_string(WTERMSIG(status)) + ")";
  return outcome;
}

}  // namespace testsupport
