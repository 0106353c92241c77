#pragma once
// A controller on free loopback ports with its I/O thread, optionally with
// recording members, for tests that talk to it over real sockets.

#include <gtest/gtest.h>

#include <ace/Time_Value.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <memory>
#include <string>

#include "controller/ProxyController.h"
#include "controller/UiTestSupport.h"
#include "controller/statistics/ReportTimer.h"
#include "net/IOThread.h"
#include "net/ITimeoutHandler.h"
#include "net/TimerFactory.h"
#include "net/Transport.h"

namespace uitest {

const std::string kKeepAlive = "<norv><req><type>KEEP_ALIVE</type><id>PING</id></req></norv>";
const std::string kPong = "<norv><res><type>KEEP_ALIVE</type><id>PONG</id><action></action></res></norv>\n";

// Expires only when the test says so; counts the waits the collector arms.
class HeldReportTimer : public statistics::ReportTimer {
 public:
  void Wait(std::chrono::milliseconds, Handler handler) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++waits_;
      handler_ = std::move(handler);
    }
    changed_.notify_all();
  }
  void Cancel() override {}
  // Ends the armed wait as expired.
  void Fire() {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler.swap(handler_);
    }
    if (handler) handler(false);
  }
  int Waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }
  bool WaitForWaits(int count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, uitest::kWait, [&] { return waits_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int waits_ = 0;
  Handler handler_;
};

// The controller's I/O thread. It must not take a child's SIGCHLD (socat,
// the X tools): the reactor loop ends on an interrupted wait.
inline std::shared_ptr<IOThread> StartIOThreadWithoutSigchld() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  std::shared_ptr<IOThread> io = StartIOThread(IOThread::REACTOR);
  pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
  return io;
}

// A started controller on free command and policy ports, its statistics
// timer held and its sharing host a recording one that logs into vncCalls.
inline std::shared_ptr<ProxyController> StartControllerWithRecordingHost(const std::shared_ptr<CallLog>& vncCalls) {
  ProxyController::Options options;
  PortBlock ports(2);
  ports.Release(0);
  ports.Release(1);
  options.firstUiPort = static_cast<unsigned short>(ports.first());
  options.policyPort = static_cast<unsigned short>(ports.first() + 1);
  options.webUiDomains = {"meet.example.com"};
  options.armWatchdog = [] {};
  options.makeStatisticsTimer = [] { return std::make_shared<HeldReportTimer>(); };
  options.makeVncServer = [vncCalls] { return std::make_shared<FakeVncServer>(vncCalls); };
  auto controller = std::make_shared<ProxyController>("1.2.3.4", options);
  testing::internal::CaptureStdout();
  controller->Init();
  testing::internal::GetCapturedStdout();
  return controller;
}

// A page on ui asks for a share, and the recording sharing host runs it.
inline void StartShareFromPage(UiClient& ui, CallLog& vncCalls) {
  ui.Send(kKeepAlive);
  ASSERT_EQ(ui.Read(), kPong);
  ui.Send("<norv><req><type>COMMAND</type><id>START</id><param>"
          "hubhost=hub.example.com&hubport=443&appid=A1&hostid=H1&sharer=Sam</param></req></norv>");
  ASSERT_TRUE(vncCalls.WaitFor("vnc.Run"));
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { io_ = StartIOThreadWithoutSigchld(); }
  void TearDown() override {
    controller_.reset();
    io_->Stop();
  }

  // A controller on a free command port and a free policy port, with
  // recording members when asked.
  std::shared_ptr<ProxyController> Start(bool members, ProxyController::Options options = {}) {
    if (options.firstUiPort == 4949) {
      uitest::PortBlock command(1);
      command.Release(0);
      options.firstUiPort = static_cast<unsigned short>(command.first());
    }
    if (options.policyPort == 843) {
      uitest::PortBlock policy(1);
      policy.Release(0);
      options.policyPort = static_cast<unsigned short>(policy.first());
    }
    policyPort_ = options.policyPort;
    options.webUiDomains = {"meet.example.com"};
    options.armWatchdog = [calls = calls_] { calls->Add("watchdog.Arm"); };
    // A statistics report in the middle of an exact read would fail it.
    if (!options.makeStatisticsTimer) options.makeStatisticsTimer = [] { return std::make_shared<HeldReportTimer>(); };
    if (members) {
      options.makeVncServer = [this] {
        vnc_ = std::make_shared<uitest::FakeVncServer>(calls_);
        return vnc_;
      };
      options.makeAudioController = [this] { return std::make_shared<uitest::FakeAudioController>(calls_); };
      options.makeVideoController = [this] { return std::make_shared<uitest::FakeVideoController>(calls_); };
    }
    controller_ = std::make_shared<ProxyController>("1.2.3.4", options);
    if (members) vnc_.reset();  // the controller is its only owner
    testing::internal::CaptureStdout();
    controller_->Init();
    ready_ = testing::internal::GetCapturedStdout();
    return controller_;
  }

  // Waits until the I/O thread has finished the events it began before now.
  // While it handles a message it holds the controller, also for a moment
  // after the answer is out and the client has read it.
  static bool IoBarrier() {
    class Fired : public ITimeoutHandler {
     public:
      void HandleTimeout(const ACE_Time_Value&) override { done.set_value(); }
      std::promise<void> done;
    };
    auto fired = std::make_shared<Fired>();
    std::future<void> done = fired->done.get_future();
    const std::shared_ptr<Timer> timer =
        transport::Transport::Instance()->GetTimerFactory()->Schedule(ACE_Time_Value::zero, fired);
    return timer && done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }

  // Also waits until the controller knows the connection.
  void SendKeepAlive(UiClient& client) {
    client.Send(kKeepAlive);
    ASSERT_EQ(client.Read(), kPong);
  }

  uitest::LogCapture log_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<uitest::FakeVncServer> vnc_;
  std::shared_ptr<IOThread> io_;
  std::shared_ptr<ProxyController> controller_;
  int policyPort_ = 0;
  std::string ready_;
};

}  // namespace uitest
