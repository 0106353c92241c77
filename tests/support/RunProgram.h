#pragma once
// Runs a program with an argument vector (no shell) and waits for it; its
// output is discarded, and it ends with the test program.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/TiedSpawn.h"

namespace testsupport {

// Starts a program with its output discarded; its process id, or -1. Tied:
// it ends with the test program, also one killed while it waits (a sipp
// would otherwise run on until its own time-out, holding its port).
inline pid_t SpawnQuiet(const std::vector<std::string>& args) {
  const pid_t pid = SpawnTied(args, CurrentEnvironment(), SpawnFds{}, SIGKILL);
  return pid > 0 ? pid : -1;
}

// The program's exit status, or -1 when it could not start or did not exit.
inline int RunProgram(const std::vector<std::string>& args) {
  const pid_t pid = SpawnQuiet(args);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The same, but a program still running after limit (hung) is killed and
// counts as not exited.
inline int RunProgramWithin(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const pid_t pid = SpawnQuiet(args);
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    // Polls for the end; the limit only ends a hung program.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
