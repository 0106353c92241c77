#pragma once
// A network namespace of a test's own (`ip netns`, so root or
// CAP_SYS_ADMIN), removed with the object, and the tools run inside it.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace testsupport {

// Runs a command to its end; its exit code is not visible through
// ChildProcess, so success is judged by what the caller checks afterwards.
inline std::string RunTool(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  if (!child.ok()) return "not started";
  child.CloseInput();
  child.ReadUntil("\x01never", std::chrono::seconds(60));
  return child.output();
}

class NetNamespace {
 public:
  explicit NetNamespace(const std::string& prefix = "norvtest") : name_(prefix + std::to_string(getpid())) {
    ok_ = RunTool({"ip", "netns", "add", name_}).empty();
  }
  ~NetNamespace() {
    if (ok_) RunTool({"ip", "netns", "del", name_});
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string Exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return RunTool(argv);
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace testsupport
