// The I/O thread on the reactor: its loop, its stop, and a failure that
// escapes the loop.

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "net/IOThread.h"
#include "net/Transport.h"
#include "net_conformance/ConformanceSupport.h"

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

}  // namespace
