#pragma once
// Starting helper programs. A program starts from an argument vector, never
// through a shell, so no argument can change what runs.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace plat::proc {

// The signals that ask a program to end: SIGTERM, SIGINT and SIGHUP. A
// program that reads them from a signalfd blocks them before any thread
// starts, so that no other thread takes them.
sigset_t EndSignals();

struct SpawnOptions {
  // Look argv[0] up in the absolute folders of $PATH when it holds no '/'
  // (empty and relative entries, which would name the current folder, are
  // passed over); otherwise it must be a path.
  bool searchPath = false;
  // A descriptor of ours that the child gets as its descriptor 3 (a socket
  // to talk over); -1: none.
  int passFd = -1;
  // Standard input and output from /dev/null (standard error stays): a
  // program started for the user, whose output is not ours to mix in.
  bool nullStdio = false;
};

// Starts argv[0] with the arguments argv[1..] and this process's environment.
// The child starts with default signal handling and an empty signal mask,
// and inherits no descriptor above 2. Returns the child's pid, or -1 with
// errno set (an empty argv gives EINVAL; a program that can't be executed
// gives its errno here, not a child that exits 127).
// Any thread may call it.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits up to `timeout` for a child started by Spawn and reaps it. Returns
// its exit code, 128 + the signal number when a signal ended it, or nothing
// when it is still running after the time-out or is not our child (never
// was, or was reaped already: with SIGCHLD ignored the system reaps it).
std::optional<int> Wait(pid_t pid, std::chrono::milliseconds timeout);

// Waits for the end of a child started by Spawn, however long it runs, and
// reaps it: its code as Wait gives it, or nothing once it is not (or no
// longer) our child to reap.
std::optional<int> WaitForEnd(pid_t pid);

// Gives SIGCHLD its default handling again. A parent may have left it
// ignored, and then the system reaps our children itself and their exit
// statuses are lost. For a program's main, before it starts any child.
void ReapOwnChildren();

}  // namespace plat::proc
