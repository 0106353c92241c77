/*
 * Turns the kernel's running tick counters into load percentages by comparing two samples. Take
 * reads and parses both texts, and GetUsage swaps the new sample with the stored one and computes
 * from the differences. All callers of one object share that stored sample, so each call shortens
 * the interval the next one measures.
 */
#include "controller/statistics/ProcCpuMeter.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace statistics {

namespace {

std::string ReadAll(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ProcCpuMeter::ProcCpuMeter()
    : last_(Take()), ticksPerSecond_(::sysconf(_SC_CLK_TCK)), processors_(::sysconf(_SC_NPROCESSORS_ONLN)) {
  if (ticksPerSecond_ <= 0) ticksPerSecond_ = 100;
  if (processors_ <= 0) processors_ = 1;
}

bool ProcCpuMeter::ParseProcessTicks(const std::string& text, unsigned long long& ticks) {
  // The command name may hold blanks and ')': the fields start after the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  // After the name: state(3) ... utime(14) stime(15), counted from pid = 1.
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Skips the eleven fields 3 to 13, leaving the stream at utime.
  for (int index = 3; index <= 13; ++index) {
    if (!(in >> field)) return false;
  }
  if (!(in >> utime >> stime)) return false;
  ticks = utime + stime;
  return true;
}

bool ProcCpuMeter::ParseSystemTicks(const std::string& text, unsigned long long& total,
                                    unsigned long long& idle) {
  std::istringstream in(text);
  std::string label;
  if (!(in >> label) || label != "cpu") return false;
  unsigned long long values[8] = {0};
  for (auto& value : values) {
    if (!(in >> value)) return false;
  }
  total = 0;
  for (auto value : values) total += value;
  idle = values[3] + values[4];
  return true;
}

ProcCpuMeter::Sample ProcCpuMeter::Take() {
  Sample sample;
  sample.when = std::chrono::steady_clock::now();
  sample.valid = ParseProcessTicks(ReadAll("/proc/self/stat"), sample.process) &&
                 ParseSystemTicks(ReadAll("/proc/stat"), sample.total, sample.idle);
  return sample;
}

int ProcCpuMeter::GetUsage(int& system) {
  // Taken before the lock, so no thread waits while another reads the files. Samples may therefore
  // be stored out of order, which the comparisons below allow for.
  const Sample now = Take();
  std::lock_guard<std::mutex> lock(mutex_);
  const Sample before = last_;
  // Stored even when invalid, so after a failed read the following call returns 0 as well.
  last_ = now;
  system = 0;
  if (!now.valid || !before.valid) return 0;
  const unsigned long long total = now.total - before.total;
  const unsigned long long idle = now.idle - before.idle;
  // Guards the unsigned differences against wrapping when a counter goes backwards. With 400 ticks
  // in total and 300 idle, the result is 25.
  if (now.total >= before.total && now.idle >= before.idle && total > 0 && total >= idle) {
    system = static_cast<int>((total - idle) * 100 / total);
  }
  const long long wallMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.when - before.when).count();
  if (wallMs <= 0 || now.process < before.process) return 0;
  // At 100 ticks per second, 50 ticks are 500 ms; over 1000 ms of wall time that gives 50 percent.
  const unsigned long long processMs = (now.process - before.process) * 1000 / ticksPerSecond_;
  // Process time comes in whole clock ticks: over a short interval one tick
  // can exceed the wall time, so the reading is capped at every core busy.
  const unsigned long long percent = processMs * 100 / static_cast<unsigned long long>(wallMs);
  const unsigned long long cap = 100ULL * static_cast<unsigned long long>(processors_);
  return static_cast<int>(percent < cap ? percent : cap);
}

}  // namespace statistics
