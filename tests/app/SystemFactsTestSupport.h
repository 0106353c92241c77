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
#include "support/TempDir.h"

namespace systemfacts_test {

class Lines : public norv::log::LogEventHandler {
 public:
  Lines() : LogEventHandler("test", norv::log::TRACE4, norv::log::ALL_CATEGORIES) {}
  void Write(const norv::log::LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::string(norv::log::LogLevelName(record.level)) + " " + record.text);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(lines_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The process-wide engine for one test.
class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<Lines>()) {
    engine_.AddHandler(lines_);
    lines_->Take();
  }
  // What was logged since the last call.
  std::vector<std::string> Take() { return lines_->Take(); }

 private:
  norv::log::LogEngine engine_;
  std::shared_ptr<Lines> lines_;
};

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
