#include "support/StrayGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

struct Guard {
  std::string mark;
  int socket = -1;  // this program's end, closed on exec: its end is the program's
};

Guard StartGuard() {
  Guard guard;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return guard;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string mark = "NORV_TEST_RUN_" + std::to_string(getpid()) + "_" + std::to_string(now.tv_nsec);
  struct stat end {};
  fstat(pair[0], &end);
  const std::string program = std::to_string(getpid());
  const std::string inode = std::to_string(end.st_ino);
  std::vector<char*> args{const_cast<char*>(NORV_STRAY_GUARD), const_cast<char*>(mark.c_str()),
                          const_cast<char*>(program.c_str()), const_cast<char*>(inode.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A session of its own: an interrupt from the terminal ends the test
  // program's process group, and the guard must outlive it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // The guard is not marked itself (it is spawned before the mark is set).
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "StrayGuard: cannot start %s; what this program starts may outlive it\n", args[0]);
    close(pair[0]);
    return guard;
  }
  // Not waited for: it ends after this program, adopted by init.
  setenv(mark.c_str(), "1", 1);
  guard.mark = mark;
  guard.socket = pair[0];
  return guard;
}

// Started before main, while the program has one thread: setenv is safe, and
// every child started later inherits the mark.
const Guard& TheGuard() {
  static const Guard guard = StartGuard();
  return guard;
}

void Tell(const std::string& line) {
  const int fd = TheGuard().socket;
  if (fd < 0) return;
  const std::string message = line + "\n";
  // Short messages on a stream socket: one send each, never a broken-pipe
  // signal if the guard is gone.
  (void)send(fd, message.data(), message.size(), MSG_NOSIGNAL);
}

}  // namespace

const std::string& StrayGuardMark() { return TheGuard().mark; }

void GuardFolder(const std::string& path) { Tell("+" + path); }
void ForgetFolder(const std::string& path) { Tell("-" + path); }

}  // namespace testsupport

// Linked into every test program (the library asks the linker for it), so
// the guard starts before main even in programs that use nothing else here.
extern "C" const char norv_stray_guard_anchor = (testsupport::TheGuard(), 1);
