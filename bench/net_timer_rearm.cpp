// The cost to the I/O thread of a timer re-armed again and again, as the
// screen-sharing session's update timer is (a 10 s keep-alive and a 7 s
// request time-out in turn, once per update): moved in place
// (TimerFactory::Rearm) against replaced by a fresh Schedule. Reports the
// I/O thread's voluntary context switches per re-arm and the caller's time.
// A pause between re-arms lets the loop settle each time, as it does between
// real updates; the pause is not in the timed figure. BM_PollTimer arms a
// timer again from each of its expiries, as the cursor poll does, and
// reports the I/O thread's run time and switches per expiry.

#include <ace/Time_Value.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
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

struct IoThreadSample {
  long switches = -1;              // voluntary; -1 when no IOThread is found
  unsigned long long runNs = 0;
};

// The thread named IOThread.
IoThreadSample SampleIoThread() {
  IoThreadSample sample;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return sample;
  while (dirent* entry = ::readdir(tasks)) {
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::ifstream(dir + "/comm") >> comm;
    if (comm != "IOThread") continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sample.switches = std::stol(line.substr(24));
    }
    std::ifstream(dir + "/schedstat") >> sample.runNs;
    break;
  }
  ::closedir(tasks);
  return sample;
}

long IoThreadSwitches() { return SampleIoThread().switches; }

std::unique_ptr<transport::IoStrategy> StrategyOf(int strategy) {
  if (strategy == IOThread::PROACTOR) return std::make_unique<transport::ProactorStrategy>();
  return std::make_unique<transport::ReactorStrategy>();
}

void BM_UpdateTimer(benchmark::State& state) {
  const int strategy = static_cast<int>(state.range(0));
  const bool inPlace = state.range(1) != 0;
  norv::log::LogEngine engine;
  std::shared_ptr<IOThread> io = StartIOThread(strategy);
  std::unique_ptr<transport::IoStrategy> timers = StrategyOf(strategy);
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

// Each expiry arms the timer again from the I/O thread, for the second
// argument's milliseconds (100: the cursor poll; a short period keeps the
// loop's memory in cache, a long one lets other work evict it); the
// benchmark's own thread only waits for the count.
void BM_PollTimer(benchmark::State& state) {
  const int strategy = static_cast<int>(state.range(0));
  const long periodMs = static_cast<long>(state.range(1));
  const long expiries = std::max(5000 / periodMs, 20L);
  norv::log::LogEngine engine;
  std::shared_ptr<IOThread> io = StartIOThread(strategy);
  std::unique_ptr<transport::IoStrategy> timers = StrategyOf(strategy);
  transport::IoStrategy* maker = timers.get();
  TimerFactory factory([maker] { return maker->MakeTimerImplementation(); });
  ACE_Time_Value period;
  period.msec(periodMs);
  double switches = 0;
  double runUs = 0;
  long rounds = 0;
  for (auto _ : state) {
    std::shared_ptr<Timer> timer;
    std::mutex mutex;
    std::condition_variable done;
    long left = expiries;
    std::shared_ptr<TimeoutHandler> handler;
    handler = std::make_shared<TimeoutHandler>([&] {
      std::lock_guard<std::mutex> lock(mutex);
      if (--left > 0) {
        factory.Rearm(timer, period, handler);
      } else {
        done.notify_all();
      }
    });
    std::unique_lock<std::mutex> lock(mutex);
    const IoThreadSample before = SampleIoThread();
    timer = factory.Schedule(period, handler);
    done.wait(lock, [&] { return left <= 0; });
    const IoThreadSample after = SampleIoThread();
    lock.unlock();
    switches += static_cast<double>(after.switches - before.switches) / expiries;
    runUs += static_cast<double>(after.runNs - before.runNs) / 1000.0 / expiries;
    ++rounds;
    timer.reset();
  }
  state.counters["io_switches_per_expiry"] = switches / static_cast<double>(rounds);
  state.counters["io_run_us_per_expiry"] = runUs / static_cast<double>(rounds);
  state.SetLabel(strategy == IOThread::PROACTOR ? "proactor" : "reactor");
  io->Stop();
}

BENCHMARK(BM_PollTimer)
    ->ArgsProduct({{IOThread::PROACTOR, IOThread::REACTOR}, {1, 100}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
