#pragma once
// The run's log file as support receives it from a user: a file handler on
// the process-wide engine at the level a client keeps when its settings name
// none (InitLogs' default, DEBUG), in a folder of the test's own. A line
// that must help support has to be in this file, not merely in a recording
// handler that keeps every level.

#include <chrono>
#include <string>
#include <thread>

#include "log/LogEngine.h"
#include "log/LogLevel.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"

namespace testsupport {

class DefaultLevelLogFile {
 public:
  static constexpr int kDefaultLevel = norv::log::DEBUG;

  explicit DefaultLevelLogFile(norv::log::LogEngine& engine) : engine_(engine), path_(dir_.File("run.log")) {
    engine_.AddLogFile(path_, kDefaultLevel);
  }
  ~DefaultLevelLogFile() { engine_.RemoveHandler("file"); }
  DefaultLevelLogFile(const DefaultLevelLogFile&) = delete;
  DefaultLevelLogFile& operator=(const DefaultLevelLogFile&) = delete;

  const std::string& path() const { return path_; }
  std::string Text() const { return ReadFile(path_); }
  bool Contains(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }
  // Occurrences of the fragment.
  int Count(const std::string& fragment) const {
    const std::string text = Text();
    int count = 0;
    for (std::string::size_type at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + fragment.size())) {
      ++count;
    }
    return count;
  }
  // Lines are written on the thread that logs them: waits until one holds
  // the fragment; false only for a hung test.
  bool WaitFor(const std::string& fragment) const {
    const auto end = std::chrono::steady_clock::now() + kHangLimit;
    while (!Contains(fragment)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  norv::log::LogEngine& engine_;
  TempDir dir_;
  std::string path_;
};

}  // namespace testsupport
