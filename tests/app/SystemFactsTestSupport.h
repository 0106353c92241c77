#pragma once
// Helpers of the system-facts tests: a log engine that keeps "LEVEL text"
// lines, a registry store in temporary folders, and a spawner that records
// what would run. Single-threaded test bodies only.

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogEngine.h"
#include "platform/Fs.h"
#include "platform/Registry.h"
#include "platform/ScopedEnv.h"
#include "platform/Shell.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace systemfacts_test {

// Lines() gives "LEVEL text" of what was logged since the last call.
using testsupport::LogCapture;

// Both roots of the registry store in fresh folders.
class RegistryFixture {
 public:
  RegistryFixture() {
    env_.Set("XDG_CONFIG_HOME", user_.path());
    plat::registry::SetMachineFolder(machine_.path());
  }
  ~RegistryFixture() { plat::registry::SetMachineFolder(""); }
  void Machine(const std::string& text) { machine_.Write("HKEY_LOCAL_MACHINE.reg", text); }
  void User(const std::string& text) {
    const std::string folder = user_.File("norv-zederid/registry");
    plat::fs::MakeDirs(folder);
    std::ofstream(folder + "/HKEY_CURRENT_USER.reg") << text;
  }

 private:
  platformtest::ScopedEnv env_;
  testsupport::TempDir user_;
  testsupport::TempDir machine_;
};

class RecordingSpawner {
 public:
  RecordingSpawner() {
    previous_ = plat::shell::SetSpawner([this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return pid_t(4242);
    });
  }
  ~RecordingSpawner() { plat::shell::SetSpawner(previous_); }
  std::vector<std::vector<std::string>> calls;

 private:
  plat::shell::Spawner previous_;
};

}  // namespace systemfacts_test
