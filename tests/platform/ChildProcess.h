#pragma once
// A child started through plat::proc::Spawn that is killed and reaped when
// the object goes, so a failing test leaves no process behind.

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace platformtest {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) : pid_(plat::proc::Spawn(argv)) {}
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      plat::proc::Wait(pid_, std::chrono::seconds(10));
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    std::optional<int> code = plat::proc::Wait(pid_, timeout);
    if (code) reaped_ = true;
    return code;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace platformtest
