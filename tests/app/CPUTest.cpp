#include "app/CPU.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

// A scripted machine: the test sets the counters before each call.
struct FakeMachine {
  std::uint32_t tick = 1000;
  std::uint64_t clock = 0;
  plat::sys::CpuTimes system;
  std::uint64_t process = 0;
  int systemReads = 0;

  CPU::Sources Sources() {
    return CPU::Sources{[this] { return tick; }, [this] { return clock; },
                        [this] {
                          ++systemReads;
                          return system;
                        },
                        [this] { return process; }};
  }
  // Advances by ms with the machine busy busyPercent and the process using
  // processPercent of one processor.
  void Advance(std::uint32_t ms, int busyPercent, int processPercent) {
    tick += ms;
    const std::uint64_t span = std::uint64_t(ms) * 10000;  // 100 ns units
    clock += span;
    const std::uint64_t busy = span * std::uint64_t(busyPercent) / 100;
    system.user += busy;
    system.idle += span - busy;
    system.kernel += span - busy;  // kernel includes idle
    process += span * std::uint64_t(processPercent) / 100;
  }
};

TEST(CPUTest, FirstCallIsZeroAndCallsWithin200MsAreCached) {
  FakeMachine m;
  CPU cpu(m.Sources());
  int system = -1;
  EXPECT_EQ(cpu.GetUsage(system), 0);
  EXPECT_EQ(system, 0);
  m.Advance(1000, 40, 20);
  EXPECT_EQ(cpu.GetUsage(system), 20);
  EXPECT_EQ(system, 40);
  const int reads = m.systemReads;
  m.Advance(100, 90, 90);
  EXPECT_EQ(cpu.GetUsage(system), 20);
  EXPECT_EQ(system, 40);
  EXPECT_EQ(m.systemReads, reads);  // no sampling
  m.Advance(100, 90, 90);            // 200 ms: still cached
  cpu.GetUsage(system);
  EXPECT_EQ(m.systemReads, reads);
  m.Advance(1, 90, 90);  // 201 ms: samples
  cpu.GetUsage(system);
  EXPECT_EQ(m.systemReads, reads + 1);
}

TEST(CPUTest, AveragesAreOverTheStoredSamples) {
  FakeMachine m;
  CPU cpu(m.Sources());
  int system = 0;
  cpu.GetUsage(system);
  const struct {
    int busy, process, systemAverage, processAverage;
  } steps[] = {
      {10, 50, 10, 50},  // one sample
      {30, 70, 20, 60},  // two samples: their mean, not half of the first
      {50, 90, 30, 70},  {70, 10, 40, 55}, {90, 30, 50, 50},
      {100, 100, 68, 60},  // the sixth replaces the first: (30+50+70+90+100)/5, (70+90+10+30+100)/5
  };
  for (const auto& s : steps) {
    m.Advance(1000, s.busy, s.process);
    EXPECT_EQ(cpu.GetUsage(system), s.processAverage);
    EXPECT_EQ(system, s.systemAverage);
  }
}

TEST(CPUTest, AStandingClockGivesZeroRatherThanADivisionByZero) {
  FakeMachine m;
  CPU cpu(m.Sources());
  int system = 0;
  cpu.GetUsage(system);
  m.tick += 500;  // the tick moved, the counters and the clock did not
  EXPECT_EQ(cpu.GetUsage(system), 0);
  EXPECT_EQ(system, 0);
}

// The process's share is its processor time over the clock's interval: on
// the wall clock, a clock stepped back between two samples would shrink that
// interval (a share far above 100) or wrap it (a share of 0).
TEST(CPUTest, TheSystemSourcesTimeTheIntervalOnTheMonotonicClock) {
  auto monotonic = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 10000000ULL + std::uint64_t(ts.tv_nsec) / 100ULL;
  };
  const CPU::Sources sources = CPU::SystemSources();
  const std::uint64_t before = monotonic();
  const std::uint64_t got = sources.clock();
  const std::uint64_t after = monotonic();
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
}

// utime + stime of this process from /proc, in clock ticks.
std::uint64_t ProcTicks() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;  // state .. cmajflt
  std::uint64_t utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

TEST(CPUTest, ABusyLoopAgreesWithTheProcReference) {
  // Two /proc readings bracket each of the meter's samples: whatever the load
  // delays, the meter's interval holds the inner bracket and lies within the
  // outer one, so its share lies between the two ratios.
  CPU cpu;
  int system = 0;
  using Clock = std::chrono::steady_clock;
  const auto outerStart = Clock::now();
  const std::uint64_t outerTicksBefore = ProcTicks();
  cpu.GetUsage(system);
  const std::uint64_t innerTicksBefore = ProcTicks();
  const auto innerStart = Clock::now();
  volatile std::uint64_t sink = 0;
  while (Clock::now() - innerStart < std::chrono::milliseconds(600)) sink = sink + 1;
  const auto innerEnd = Clock::now();
  const std::uint64_t innerTicksAfter = ProcTicks();
  const int process = cpu.GetUsage(system);
  const std::uint64_t outerTicksAfter = ProcTicks();
  const auto outerEnd = Clock::now();

  const double hz = double(sysconf(_SC_CLK_TCK));
  const double slack = 2.0;  // ticks: /proc counts whole ticks at both ends
  auto seconds = [](Clock::duration span) { return std::chrono::duration<double>(span).count(); };
  const double low =
      (double(innerTicksAfter - innerTicksBefore) - slack) / hz / seconds(outerEnd - outerStart) * 100.0 -
      1.0;
  const double high =
      (double(outerTicksAfter - outerTicksBefore) + slack) / hz / seconds(innerEnd - innerStart) * 100.0 +
      1.0;
  EXPECT_GE(process, low);
  EXPECT_LE(process, high);
  EXPECT_GE(system, 0);
  EXPECT_LE(system, 100);
}

}  // namespace
