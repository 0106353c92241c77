// The sound server's device monitor on a private server whose modules make
// the events.
#include "platform/AudioDeviceMonitor.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildExit.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/PulseAudioServer.h"
#include "support/ResourceLimits.h"
#include "support/WaitableList.h"

namespace {

using plat::AudioDeviceEvent;
using plat::AudioDeviceMonitor;

// The module's number, as pactl prints it; empty when the load failed.
std::string Load(const std::vector<std::string>& args) {
  std::vector<std::string> command{"pactl", "load-module"};
  command.insert(command.end(), args.begin(), args.end());
  testsupport::ChildProcess pactl(command);
  if (!pactl.ok() || !pactl.ReadUntil("\n", testsupport::kHangLimit)) return "";
  return pactl.output().substr(0, pactl.output().find('\n'));
}

// Threads of the client library's loops (pa_threaded_mainloop names them
// "threaded-ml") in this process, in one scan of the task folder.
int ScanLoopThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "threaded-ml") ++count;
  }
  closedir(tasks);
  return count;
}

// The same, once two scans in a row agree: the task folder is read by
// position, so a scan during another thread's exit can skip a thread.
int LoopThreads() {
  for (int last = ScanLoopThreads();;) {
    const int now = ScanLoopThreads();
    if (now == last) return now;
    last = now;
  }
}

// Removing the sink that is the default and whose monitor is the default
// source changes both defaults in one step: one answer of the server tells
// both. The handler's owner lets go of the monitor at the first of the two
// events (on the monitor's own thread); the second is then not told, and
// nothing of the gone monitor is read for it.
TEST(AudioDeviceMonitorTest, TheHandlerMayEndTheMonitorBetweenTwoDefaultChanges) {
  testsupport::PulseAudioServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  const std::string module = Load({"module-null-sink", "sink_name=devtest_sink"});
  ASSERT_NE("", module);
  ASSERT_EQ(0, server.Pactl({"set-default-sink", "devtest_sink"}));
  ASSERT_EQ(0, server.Pactl({"set-default-source", "devtest_sink.monitor"}));
  const int loopsBefore = LoopThreads();
  ASSERT_GE(loopsBefore, 0);

  testsupport::WaitableList<AudioDeviceEvent> defaults;
  struct Holder {
    std::mutex mutex;
    std::unique_ptr<AudioDeviceMonitor> monitor;
  };
  auto holder = std::make_shared<Holder>();
  // Should the test end early, the monitor ends here: no handler runs later.
  struct EndMonitor {
    Holder& holder;
    ~EndMonitor() {
      std::unique_ptr<AudioDeviceMonitor> left;
      std::lock_guard<std::mutex> lock(holder.mutex);
      left.swap(holder.monitor);
    }
  } endMonitor{*holder};
  // Started outside the holder's lock: the handler takes that lock on the
  // loop thread while holding the loop's, which Start takes too. No default
  // changes before the module is unloaded below, so the handler finds the
  // monitor in place.
  auto monitor = AudioDeviceMonitor::Start([holder, &defaults](const AudioDeviceEvent& event) {
    if (event.kind != AudioDeviceEvent::Kind::DefaultChanged) return;
    defaults.Add(event);
    std::unique_ptr<AudioDeviceMonitor> last;
    {
      std::lock_guard<std::mutex> lock(holder->mutex);
      last.swap(holder->monitor);
    }
    last.reset();
  });
  ASSERT_TRUE(monitor);
  {
    std::lock_guard<std::mutex> lock(holder->mutex);
    holder->monitor = std::move(monitor);
  }

  ASSERT_EQ(0, server.Pactl({"unload-module", module}));
  ASSERT_TRUE(defaults.WaitForCount(1));
  // The loop thread ends once the handler has returned and the delivery
  // that called it is over.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (LoopThreads() > loopsBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(loopsBefore, LoopThreads());

  const auto told = defaults.Items();
  ASSERT_EQ(1u, told.size());
  EXPECT_EQ(AudioDeviceEvent::Flow::Render, told[0].flow);
  EXPECT_EQ(testsupport::PulseAudioServer::kSink, told[0].id);
  std::lock_guard<std::mutex> lock(holder->mutex);
  EXPECT_FALSE(holder->monitor);
}

// The handler lets go of the monitor while no thread can be made (the
// per-user limit of them lowered around it, in a child process of the test's
// own): the process goes on and the monitor's loop thread still ends.
// Address space would not do: the disconnect frees the connection's pool.
// Answers what went wrong, empty when all went well; the server ends with the
// scope, before the child process does.
std::string EndTheMonitorFromItsHandlerWithoutAThread() {
  testsupport::PulseAudioServer server;
  if (!server.ok()) return "no server: " + server.log();
  const int loopsBefore = LoopThreads();
  testsupport::WaitableList<AudioDeviceEvent> told;
  struct Holder {
    std::mutex mutex;
    std::unique_ptr<AudioDeviceMonitor> monitor;
  };
  auto holder = std::make_shared<Holder>();
  auto monitor = AudioDeviceMonitor::Start([holder, &told](const AudioDeviceEvent& event) {
    std::unique_ptr<AudioDeviceMonitor> last;
    {
      std::lock_guard<std::mutex> lock(holder->mutex);
      last.swap(holder->monitor);
    }
    if (!last) return;
    {
      // The limit binds no one whose real user is root: on this thread
      // alone (the raw call), a user of no processes stands in, with root
      // kept to come back to.
      const bool root = ::geteuid() == 0;
      if (root && ::syscall(SYS_setresuid, 65534, 65534, 0) != 0) return;
      testsupport::LoweredLimit threads(RLIMIT_NPROC, 0);
      last.reset();
      threads.Restore();
      if (root && ::syscall(SYS_setresuid, 0, 0, 0) != 0) return;
    }
    told.Add(event);
  });
  if (!monitor) return "no monitor";
  {
    std::lock_guard<std::mutex> lock(holder->mutex);
    holder->monitor = std::move(monitor);
  }
  if (Load({"module-null-sink", "sink_name=devtest_sink"}).empty()) return "no sink";
  if (!told.WaitForCount(1)) return "no event";
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (LoopThreads() > loopsBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (LoopThreads() != loopsBefore) return "the loop thread goes on";
  return {};
}

TEST(AudioDeviceMonitorTest, TheHandlerMayEndTheMonitorWhileNoThreadCanBeMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = EndTheMonitorFromItsHandlerWithoutAThread();
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
        testsupport::ChildExit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The sound server restarts (a crash, an upgrade, the user's own restart):
// the monitor connects to the new one by itself and tells its devices'
// changes again, as a headset plugged in after the restart.
TEST(AudioDeviceMonitorTest, ASoundServerThatRestartsIsWatchedAgain) {
  testsupport::PulseAudioServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  testsupport::WaitableList<AudioDeviceEvent> added;
  auto monitor = AudioDeviceMonitor::Start([&added](const AudioDeviceEvent& event) {
    if (event.kind == AudioDeviceEvent::Kind::Added) added.Add(event);
  });
  ASSERT_TRUE(monitor);
  ASSERT_NE("", Load({"module-null-sink", "sink_name=before_restart"}));
  ASSERT_TRUE(added.WaitForCount(1));

  ASSERT_TRUE(server.Restart()) << server.log();
  // The monitor is back once a sink loaded after the restart is told: one
  // more each second until then.
  bool toldAgain = false;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  for (int sink = 0; !toldAgain && std::chrono::steady_clock::now() < deadline; ++sink) {
    const std::string name = "after_restart_" + std::to_string(sink);
    ASSERT_NE("", Load({"module-null-sink", "sink_name=" + name}));
    for (int tick = 0; tick < 10 && !toldAgain; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (const AudioDeviceEvent& event : added.Items()) toldAgain = toldAgain || event.id == name;
    }
  }
  EXPECT_TRUE(toldAgain);
  monitor->Stop();
}

}  // namespace
