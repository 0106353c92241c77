#pragma once
// A helper program started by a test from an argument vector (no shell),
// with its standard input and output on pipes (standard error joins the
// output). Killed and reaped when the object goes. Used from one thread.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ChildExit.h"

namespace testsupport {

class ChildProcess {
 public:
  // argv[0] is looked up in $PATH. ok() tells whether it started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes all bytes to the child's input; false when it can't.
  bool Write(const std::string& bytes);
  void CloseInput();
  // Reads output until it contains text or the time-out passes; true when
  // found. Everything read so far stays in output().
  bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout);
  // Reads until output() holds at least size bytes.
  bool ReadAtLeast(size_t size, std::chrono::milliseconds timeout);
  const std::string& output() const { return output_; }
  // Reads the output to its end, then reaps the child: its exit status, or
  // -1 when it was killed by a signal or is still running at the time-out
  // (then it is killed).
  int WaitForExit(std::chrono::milliseconds timeout);
  // Whether the child has ended (or never started), told without reaping it.
  bool Ended() const;
  void Kill();

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  CleanupId cleanup_ = 0;
  int input_ = -1;
  int outputFd_ = -1;
  std::string output_;
};

}  // namespace testsupport
