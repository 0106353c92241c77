#pragma once
// One scip-endpoint process driven from a test: its command answers in
// order, its event lines as they come, its log file. Used from one thread.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"

namespace conferencetest {

inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ScipEndpointProcess {
 public:
  ScipEndpointProcess(const testsupport::TempDir& dir, const std::string& name, const std::string& token)
      : log_(dir.File(name + ".log")),
        process_({NORV_SCIP_ENDPOINT, "--name", name, "--token", token, "--log", log_, "--clock", "manual"}) {
    std::string ready;
    if (process_.ok() && NextLine({"ready"}, &ready)) {
      std::istringstream words(ready);
      std::string word;
      words >> word >> port_ >> uri_;
    }
  }
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string& uri() const { return uri_; }

  // The answer line of one command.
  std::string Do(const std::string& command) {
    if (!process_.Write(command + "\n")) return "(not written)";
    std::string answer;
    return NextLine({"ok", "error"}, &answer) ? answer : "(no answer) " + process_.output();
  }
  // Until count event lines hold text.
  bool WaitEvent(const std::string& text, size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    for (;;) {
      size_t seen = 0;
      for (const std::string& e : events_) seen += e.find(text) != std::string::npos;
      if (seen >= count) return true;
      if (!ReadLine(deadline)) return false;
    }
  }
  const std::vector<std::string>& events() const { return events_; }
  std::string Log() const { return testsupport::ReadFile(log_); }
  // Until the log holds text count times: the file is read again each
  // time it is written to.
  bool WaitLog(const std::string& text, size_t count = 1) const {
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, log_.c_str(), IN_MODIFY) < 0) {
      if (watch >= 0) close(watch);
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    bool found;
    while (!(found = Occurrences(Log(), text) >= count)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{watch, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char events[4096];
      if (read(watch, events, sizeof events) <= 0) break;
    }
    close(watch);
    return found;
  }
  // Quits and returns the exit status (a sanitizer's report makes it
  // non-zero); what it printed last is in output().
  int Quit() {
    if (quit_) return status_;
    quit_ = true;
    process_.Write("quit\n");
    process_.CloseInput();
    return status_ = process_.WaitForExit(testsupport::kHangLimit);
  }
  const std::string& output() const { return process_.output(); }

 private:
  // The next line that is no event and is one of words or starts with it
  // and a space; events met meanwhile are kept.
  bool NextLine(std::initializer_list<const char*> words, std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    for (;;) {
      while (!others_.empty()) {
        std::string l = others_.front();
        others_.pop_front();
        for (const std::string word : words) {
          if (l == word || l.rfind(word + " ", 0) == 0) {
            *line = l;
            return true;
          }
        }
      }
      if (!ReadLine(deadline)) return false;
    }
  }
  // Reads until one more whole line is there and files it.
  bool ReadLine(std::chrono::steady_clock::time_point deadline) {
    size_t end;
    while ((end = process_.output().find('\n', consumed_)) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !process_.ReadAtLeast(process_.output().size() + 1, left)) return false;
    }
    std::string line = process_.output().substr(consumed_, end - consumed_);
    consumed_ = end + 1;
    if (line.rfind("event ", 0) == 0)
      events_.push_back(line);
    else
      others_.push_back(line);
    return true;
  }

  std::string log_;
  testsupport::ChildProcess process_;
  size_t consumed_ = 0;
  std::vector<std::string> events_;
  std::deque<std::string> others_;
  uint16_t port_ = 0;
  std::string uri_;
  bool quit_ = false;
  int status_ = -1;
};

}  // namespace conferencetest
