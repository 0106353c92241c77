// The Transport object: strategies, listener kinds and the service pool.

#include <gtest/gtest.h>
#include <sched.h>

#include <stdexcept>
#include <thread>

#include "net/IListener.h"
#include "net/Transport.h"
#include "net_conformance/ConformanceSupport.h"

namespace {

TEST(TransportTest, UnknownStrategyThrowsAndLeavesThePointerAlone) {
  transport::Transport* before = transport::Transport::Instance();
  try {
    transport::Transport::Create(2);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Unimplemented IO Strategy");
  }
  EXPECT_EQ(transport::Transport::Instance(), before);
}

TEST(TransportTest, ServicePoolStartsOnlyWhenAskedAndStops) {
  conformance::LogCapture log;
  transport::Transport transport(0);
  EXPECT_EQ(transport.RunningServiceThreads(), 0);
  transport.StartServiceThreads(false);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const int processors = CPU_COUNT(&allowed);
  const auto deadline = std::chrono::steady_clock::now() + conformance::kWait;
  while (transport.RunningServiceThreads() < processors && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(transport.RunningServiceThreads(), processors);
  transport.StopService();
  transport.JoinServiceThreads();
  EXPECT_EQ(transport.RunningServiceThreads(), 0);
  EXPECT_EQ(log.Count("Thread Pool - clean exit"), processors);
}

TEST(TransportTest, ListenerKinds) {
  transport::Transport transport(0);
  EXPECT_TRUE(transport.CreateListener(0));
  EXPECT_TRUE(transport.CreateListener(1));
  EXPECT_FALSE(transport.CreateListener(2));
  EXPECT_FALSE(transport.CreateListener(3));
  // The tunnelled kinds are refused, with a line saying so, until they exist.
  conformance::LogCapture log;
  EXPECT_FALSE(transport.CreateBoshConnector(2, nullptr, nullptr));
  EXPECT_TRUE(log.Contains("tunnelled connector (kind 2)"));
}

}  // namespace
