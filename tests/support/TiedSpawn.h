#pragma once
// Starts a program that ends with the test program: it gets deathSignal
// when the test program ends, also when it dies without unwinding (a crash,
// ctest's SIGKILL at its time-out), so that no server a test started runs
// on after it. Any thread may start one: the program outlives the thread.
// The signal is lost when the program changes its user (a server dropping
// root).

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct SpawnFds {
  // The descriptors the program gets as 0, 1 and 2; -1: /dev/null.
  int in = -1;
  int out = -1;
  int err = -1;
  // Further (descriptor here, number there) pairs.
  std::vector<std::pair<int, int>> more;
};

// argv[0] looked up in $PATH; env as "NAME=value" entries. The pid, or 0
// when the program could not be run.
pid_t SpawnTied(const std::vector<std::string>& argv, const std::vector<std::string>& env, const SpawnFds& fds,
                int deathSignal);

// This process's environment as SpawnTied takes it.
std::vector<std::string> CurrentEnvironment();

}  // namespace testsupport
