// The I/O thread on the reactor: its loop, its stop, and a failure that
// escapes the loop.

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "net/IOThread.h"
#include "net/Transport.h"
#include "net/detail/ReactorLoop.h"
#include "net_conformance/ConformanceSupport.h"
#include "support/HangLimit.h"

namespace {

using conformance::LogCapture;

TEST(IOThreadTest, RunsTheReactorLoopUntilStopped) {
  LogCapture log;
  auto io = StartIOThread(IOThread::REACTOR);
  EXPECT_NE(transport::Transport::Instance(), nullptr);
  EXPECT_EQ(log.LevelOf("Run main IO loop"), norv::log::INFO);
  io->Stop();
  EXPECT_EQ(log.LevelOf("Stop main IO loop"), norv::log::INFO);
  EXPECT_TRUE(log.Contains(" Reactor Exit code "));
  EXPECT_FALSE(io->IsRunning());
}

// Something registered with the reactor outside the framework throws: the
// loop ends, and a later Stop only joins.
TEST(IOThreadTest, EscapedExceptionEndsTheLoopAndStopStaysQuiet) {
  LogCapture log;
  auto io = StartIOThread(IOThread::REACTOR);
  struct Thrower : ACE_Event_Handler {
    int handle_timeout(const ACE_Time_Value&, const void*) override {
      throw std::runtime_error("raw handler");
    }
  };
  static Thrower thrower;
  ASSERT_NE(ACE_Reactor::instance()->schedule_timer(&thrower, nullptr, ACE_Time_Value::zero), -1);
  ASSERT_TRUE(log.WaitFor(" Error raw handler. Closing application"));
  EXPECT_EQ(log.LevelOf(" Error raw handler. Closing application"), norv::log::ERROR);
  io->Stop();
  EXPECT_FALSE(log.Contains("Stop main IO loop"));
  io->Stop();
}

// A signal caught by a handler somewhere in the process (a child's SIGCHLD,
// say) interrupts the reactor's wait; the loop must go on serving.
TEST(IOThreadTest, ACaughtSignalDoesNotEndTheLoop) {
  LogCapture log;
  struct sigaction action {}, previousAction{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait itself sees EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previousAction), 0);
  auto io = StartIOThread(IOThread::REACTOR);

  auto where = std::make_shared<std::promise<pthread_t>>();
  std::future<pthread_t> loopThread = where->get_future();
  transport::detail::ReactorLoop::Post([where] { where->set_value(pthread_self()); });
  ASSERT_EQ(loopThread.wait_for(testsupport::kHangLimit), std::future_status::ready);
  const pthread_t target = loopThread.get();

  bool served = true;
  for (int round = 0; round < 20 && served; ++round) {
    pthread_kill(target, SIGUSR1);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    transport::detail::ReactorLoop::Post([done] { done->set_value(); });
    served = ran.wait_for(testsupport::kHangLimit) == std::future_status::ready;
  }
  EXPECT_TRUE(served) << "the loop stopped serving after a signal";
  EXPECT_TRUE(io->IsRunning());
  io->Stop();
  sigaction(SIGUSR1, &previousAction, nullptr);
}

}  // namespace
