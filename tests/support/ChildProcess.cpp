/*
 * Runs a program with its input and output on pipes, for a test to write to, read from with a time
 * limit, and end. The constructor spawns the child. ReadSome is the one place that reads; it
 * gathers stdout and stderr together in output_, and ReadUntil, ReadAtLeast and WaitForExit build
 * on it. A pid_ of -1 marks a child that has been waited for, so that it is neither killed nor
 * waited for twice.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/TiedSpawn.h"

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  if (argv.empty() || pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  SpawnFds fds;
  fds.in = in[0];
  fds.out = out[1];
  fds.err = out[1];
  // Killed too when the test program dies without unwinding.
  const pid_t pid = SpawnTied(argv, CurrentEnvironment(), fds, SIGKILL);
  if (pid > 0) {
    pid_ = pid;
    cleanup_ = AddCleanup([this] { Kill(); });
  }
  // The child's ends are closed here, as the end of output is seen only once nobody holds the
  // write end.
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  outputFd_ = out[0];
}

ChildProcess::~ChildProcess() {
  // Comes first, so that ChildExit can't call Kill on an object that is going away.
  RemoveCleanup(cleanup_);
  Kill();
  if (input_ >= 0) close(input_);
  if (outputFd_ >= 0) close(outputFd_);
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The system may give the number to another process after the wait, and a second kill would hit
  // that one.
  pid_ = -1;
}

bool ChildProcess::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

bool ChildProcess::Ended() const {
  if (pid_ <= 0) return true;
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return true;
  // The state follows the name, which is in parentheses and may hold any.
  const std::size_t close = stat.rfind(')');
  // In "12 (a) b) S 1" the last parenthesis is found, and the state S stands two characters on. Z
  // is a child that has exited but not been waited for; that is left to WaitForExit or Kill.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Returns -1 also for a child ended by a signal. Reading on until the output ends keeps a child
// with much to print from blocking on a full pipe.
int ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The output ends when the child (and whatever inherited the pipe) is gone.
  while (ReadSome(deadline)) {
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    Kill();
    return -1;
  }
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildProcess::ReadSome(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || outputFd_ < 0) return false;
  pollfd p{outputFd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
  if (n <= 0) return false;
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches all output so far, so text that came with an earlier read counts at once.
  while (output_.find(text) == std::string::npos) {
    if (!ReadSome(deadline)) return false;
  }
  return true;
}

bool ChildProcess::ReadAtLeast(size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.size() < size) {
    if (!ReadSome(deadline)) return false;
  }
  return true;
}

}  // namespace testsupport
