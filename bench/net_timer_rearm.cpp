// The cost to the I/O thread of a timer re-armed again and again, as the
// screen-sharing session's update timer is (a 10 s keep-alive and a 7 s
// request time-out in turn, once per update): moved in place
// (TimerFactory::Rearm) against replaced by a fresh Schedule. Reports the
// I/O thread's voluntary context switches per re-arm and the caller's time.
// A pause between re-arms lets the loop settle each time, as it does between
// real updates; the pause is not in the timed figure.

#include <ace/Time_Value.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "log/LogEngine.h"
#include "net/IOThread.h"
#include "net/ProactorStrategy.h"
#include "net/ReactorStrategy.h"
#include "net/TimeoutHandler.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"

namespace {

// The voluntary switches of the thread named IOThread, -1 when none is found.
long IoThreadSwitches() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  long switches = -1;
  while (dirent* entry = ::readdir(tasks)) {
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::ifstream(dir + "/comm") >> comm;
    if (comm != "IOThread") continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
    }
    break;
  }
  ::closedir(tasks);
  return switches;
}

void BM_UpdateTimer(benchmark::State& state) {
  const int strategy = static_cast<int>(state.range(0));
  const bool inPlace = state.range(1) != 0;
  norv::log::LogEngine engine;
  std::shared_ptr<IOThread> io = StartIOThread(strategy);
  std::unique_ptr<transport::IoStrategy> timers;
  if (strategy == IOThread::PROACTOR) {
    timers = std::make_unique<transport::ProactorStrategy>();
  } else {
    timers = std::make_unique<transport::ReactorStrategy>();
  }
  transport::IoStrategy* maker = timers.get();
  TimerFactory factory([maker] { return maker->MakeTimerImplementation(); });
  auto keepAlive = std::make_shared<TimeoutHandler>([] {});
  auto timeout = std::make_shared<TimeoutHandler>([] {});
  std::shared_ptr<Timer> timer;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long before = IoThreadSwitches();
  long n = 0;
  for (auto _ : state) {
    const bool request = (n++ % 2) == 0;
    const ACE_Time_Value delay(request ? 10 : 7);
    const std::shared_ptr<TimeoutHandler>& handler = request ? keepAlive : timeout;
    if (inPlace) {
      factory.Rearm(timer, delay, handler);
    } else {
      timer = factory.Schedule(delay, handler);
    }
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    state.ResumeTiming();
  }
  const long after = IoThreadSwitches();
  state.counters["io_switches_per_rearm"] = static_cast<double>(after - before) / static_cast<double>(n);
  state.SetLabel(std::string(strategy == IOThread::PROACTOR ? "proactor" : "reactor") +
                 (inPlace ? ", moved in place" : ", replaced"));
  timer.reset();
  io->Stop();
}

BENCHMARK(BM_UpdateTimer)
    ->ArgsProduct({{IOThread::PROACTOR, IOThread::REACTOR}, {0, 1}})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
