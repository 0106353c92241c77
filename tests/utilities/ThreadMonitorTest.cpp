/*
 * Checks the monitor's records, its interval and the throttled keep-alives of its per-thread
 * client, reading state back through Find, Size and Interval and comparing captured log text. The
 * records are keyed by thread id, so a test and the workers it starts can share one monitor. A
 * LogCapture is created before the other objects so that their lines are recorded from the start.
 */
#include "utilities/ThreadMonitor.h"

#include <gtest/gtest.h>

#include "log/LogLevel.h"
#include "platform/Thread.h"
#include "ThreadTestSupport.h"
#include "utilities/ThreadMonitorClient.h"
#include "utilities/ThreadPool.h"

using namespace threadtest;
using namespace std::chrono_literals;

namespace {

TEST(ThreadMonitorTest, RegisteringTwiceKeepsOnlyTheNewerRecord) {
  LogCapture log;
  ThreadMonitor monitor;
  // Both calls come from the same thread, so the second replaces the record, while the interval
  // keeps the smaller time-out: of 10 s and 20 s it stays at 10 s.
  monitor.Register("first", 10s);
  monitor.Register("second", 20s);
  EXPECT_EQ(monitor.Size(), 1u);
  const auto record = monitor.Find(plat::thread::CurrentId());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "second");
  EXPECT_EQ(record->timeout, 20s);
  EXPECT_EQ(monitor.Interval(), 10s) << "a longer time-out must not raise the interval";
  monitor.Unregister();
  EXPECT_EQ(monitor.Size(), 0u);
}

TEST(ThreadMonitorTest, AKeepAliveFromAnUnregisteredThreadLogsOneDebugLineAndChangesNothing) {
  LogCapture log;
  ThreadMonitor monitor;
  monitor.KeepAlive();
  EXPECT_EQ(monitor.Size(), 0u);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, norv::log::DEBUG);
  EXPECT_EQ(records[0].text, "Thread Monitor - keep-alive from unregistered thread " +
                                 std::to_string(plat::thread::CurrentId()) + ".");
}

TEST(ThreadMonitorTest, SevenStartingWorkersAnnounceTheMonitoringIntervalOnce) {
  LogCapture log;
  ThreadMonitor monitor;
  ThreadPool pool({&monitor});  // the workers' real 30-second keep-alive interval
  std::mutex mutex;
  std::condition_variable changed;
  int initialised = 0;
  pool.Start(7, 0, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++initialised;
    changed.notify_all();
    return true;
  });
  {
    // A worker registers before it runs the initialiser, so seven initialisations imply the seven
    // records expected below.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return initialised == 7; }));
  }
  EXPECT_EQ(monitor.Size(), 7u);
  pool.Stop();
  EXPECT_EQ(log.Count("Thread Monitor - set monitoring interval to 60 sec."), 1);
  EXPECT_EQ(log.Texts(norv::log::INFO).front(), "Thread Monitor - set monitoring interval to 60 sec.");
  EXPECT_EQ(monitor.Interval(), 60s);
  EXPECT_EQ(log.Count(" (Worker Thread) registered."), 7);
}

// The keep-alive reaches the monitor only once the deadline minus the margin
// has come, and each one moves the deadline by the interval.
TEST(ThreadMonitorClientTest, CallsTheMonitorOncePerIntervalMinusMargin) {
  LogCapture log;
  ThreadMonitor monitor;
  ThreadMonitorClient client(monitor);  // the 10-second margin
  client.Register("client", 30s);
  const pid_t self = plat::thread::CurrentId();
  ASSERT_TRUE(monitor.Find(self));
  EXPECT_EQ(monitor.Find(self)->timeout, 60s);
  // Working the registration time back from the deadline lets the steps pass exact times to
  // KeepAlive without sleeping.
  const ThreadMonitor::Time registered = client.Deadline() - 30s;

  struct Step {
    ThreadMonitor::Span after;  // since registration
    std::uint64_t keepAlives;   // the monitor's count afterwards
  };
  // A call counts from deadline minus 10 s on and sets the deadline to its own time plus 30 s. The
  // deadline starts at 30 s, so 20 s counts and moves it to 50 s; 39 s is early, 40 s counts and
  // gives 70 s. The late call at 120 s counts once and gives 150 s, so 129 s is early and 140 s
  // leaves the final 170 s.
  const Step steps[] = {
      {0s, 0}, {19s, 0}, {20s, 1}, {21s, 1}, {39s, 1}, {40s, 2}, {40s + 1us, 2}, {120s, 3}, {129s, 3}, {140s, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.after).count());
    client.KeepAlive(registered + step.after);
    EXPECT_EQ(monitor.Find(self)->keepAlives, step.keepAlives);
  }
  EXPECT_EQ(client.Deadline(), registered + 170s);
  client.Unregister();
  EXPECT_FALSE(monitor.Find(self));
  EXPECT_EQ(log.Count("Thread Monitor Client - unregistering thread " + std::to_string(self) + "."), 1);
}

}  // namespace
