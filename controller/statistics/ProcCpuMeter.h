#pragma once
// Processor load of this process and of the whole machine, read from
// /proc/self/stat and /proc/stat: each call measures since the previous one.
// Any thread may call; samples are kept under a lock.

#include <chrono>
#include <mutex>
#include <string>

namespace statistics {

class ProcCpuMeter {
 public:
  // Takes the first sample.
  ProcCpuMeter();

  // The process's load in percent of one processor since the previous call;
  // system receives the machine's busy share in percent. Both 0 when
  // nothing can be measured (no time passed, /proc unreadable).
  int GetUsage(int& system);

  // Parsers of the two /proc texts; false when the text is not as expected.
  // ticks = utime + stime of a /proc/<pid>/stat line.
  static bool ParseProcessTicks(const std::string& text, unsigned long long& ticks);
  // From the "cpu" line of /proc/stat: total of the first eight counters and
  // the idle part (idle + iowait).
  static bool ParseSystemTicks(const std::string& text, unsigned long long& total, unsigned long long& idle);

 private:
  struct Sample {
    bool valid = false;
    unsigned long long process = 0;
    unsigned long long total = 0;
    unsigned long long idle = 0;
    std::chrono::steady_clock::time_point when;
  };
  static Sample Take();

  std::mutex mutex_;
  Sample last_;
  long ticksPerSecond_;
  long processors_;
};

}  // namespace statistics
