#include "transport/PipelineImpl.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/Thread.h"
#include "support/HangLimit.h"
#include "transport/LogCapture.h"

namespace {

using norv::transport::impl::PipelineImpl;
using namespace std::chrono_literals;

constexpr auto kLimit = testsupport::kHangLimit;

class PipelineImplTest : public ::testing::Test {
 protected:
  // Posts f and waits for it to have run.
  void RunOnWorker(const std::function<void()>& f) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    pipeline->Post([f, done] {
      f();
      done->set_value();
    });
    ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
  }

  transporttest::LogCapture log;
  std::shared_ptr<PipelineImpl> pipeline = std::make_shared<PipelineImpl>();
};

TEST_F(PipelineImplTest, DispatchRunsInlineOnTheWorkerAndIsQueuedFromElsewhere) {
  bool ranInline = false;
  RunOnWorker([&] {
    bool ran = false;
    pipeline->Dispatch([&ran] { ran = true; });
    ranInline = ran;
  });
  EXPECT_TRUE(ranInline);

  // From this thread: the worker is held, so the function cannot have run
  // before Dispatch returns.
  std::promise<void> release;
  auto released = release.get_future().share();
  pipeline->Post([released] { released.wait(); });
  std::atomic<bool> ran{false};
  std::promise<std::thread::id> where;
  pipeline->Dispatch([&] {
    ran = true;
    where.set_value(std::this_thread::get_id());
  });
  EXPECT_FALSE(ran);
  release.set_value();
  auto future = where.get_future();
  ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST_F(PipelineImplTest, PostDelayedZeroNeverRunsInsideTheCall) {
  std::promise<void> ran;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  bool duringCall = true;
  RunOnWorker([&] {
    pipeline->PostDelayed(
        [&ran, flag] {
          *flag = true;
          ran.set_value();
        },
        0);
    duringCall = *flag;
  });
  EXPECT_FALSE(duringCall);
  EXPECT_EQ(ran.get_future().wait_for(kLimit), std::future_status::ready);
}

TEST_F(PipelineImplTest, DelayedFunctionIsDroppedOnceThePipelineIsGone) {
  // The io_context is kept and run here after the pipeline is gone, so the
  // timer does fire; only the weak reference decides.
  for (const bool destroy : {false, true}) {
    auto subject = std::make_shared<PipelineImpl>();
    const auto io = subject->GetIoService();
    subject->Stop();
    bool ran = false;
    subject->PostDelayed([&ran] { ran = true; }, 0);
    if (destroy) subject.reset();
    io->restart();
    io->run();
    EXPECT_EQ(ran, !destroy) << "destroyed: " << destroy;
    if (subject) subject->Stop();
  }
}

TEST_F(PipelineImplTest, CallbackThatThrowsIsLoggedAndTheNextRuns) {
  pipeline->PostCallback([] { throw std::runtime_error("boom"); });
  pipeline->PostCallback(std::function<void()>());
  pipeline->PostCallback([] { throw 42; });
  RunOnWorker([] {});
  EXPECT_EQ(log.Count("norv::transport::impl::PipelineImpl::_CallCallback: Caught unexpected exception from "
                      "callback: boom"),
            1);
  EXPECT_EQ(log.Count("norv::transport::impl::PipelineImpl::_CallCallback: Caught unexpected exception from "
                      "callback: call to empty boost::function"),
            1);
  EXPECT_EQ(log.Count("norv::transport::impl::PipelineImpl::_CallCallback: Caught unexpected, unknown exception "
                      "from callback."),
            1);
}

TEST_F(PipelineImplTest, BarePostThatThrowsIsLoggedAndTheWorkerRunsOn) {
  pipeline->Post([] { throw std::runtime_error("bare failure"); });
  pipeline->Post([] { throw 7; });
  RunOnWorker([] {});
  EXPECT_EQ(log.Count("norv::transport::impl::PipelineImpl::Run: *** Caught exception from IO thread: bare failure"),
            1);
  EXPECT_EQ(log.Count("norv::transport::impl::PipelineImpl::Run: *** Caught UNKNOWN exception from IO thread: "), 1);
}

TEST_F(PipelineImplTest, StopTwiceAndStopOnTheWorker) {
  std::promise<void> stopReturned;
  std::atomic<bool> afterStop{false};
  pipeline->Post([&] {
    pipeline->Stop();  // must not join itself
    stopReturned.set_value();
  });
  pipeline->Post([&] { afterStop = true; });
  ASSERT_EQ(stopReturned.get_future().wait_for(kLimit), std::future_status::ready);
  pipeline->Stop();  // joins the worker, which ended after that function
  pipeline->Stop();  // nothing left to join
  EXPECT_FALSE(afterStop);

  // Functions are still accepted and never run.
  std::atomic<bool> ran{false};
  pipeline->Post([&] { ran = true; });
  pipeline->Dispatch([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST_F(PipelineImplTest, WorkerIsNamedAndReportsItsPriority) {
  std::string name;
  RunOnWorker([&] { name = plat::thread::CurrentName(); });
  EXPECT_EQ(name, "Pipeline-worker");
  pipeline->Stop();
  const bool raised = log.Contains(
      "norv::transport::impl::PipelineImpl::Run: Successfully set the thread-priority to THREAD_PRIORITY_TIME_CRITICAL");
  const bool refused = log.Contains(
      "norv::transport::impl::PipelineImpl::Run: Failed to set the thread-priority to THREAD_PRIORITY_TIME_CRITICAL. "
      "Error=");
  EXPECT_NE(raised, refused);
}

TEST_F(PipelineImplTest, GetIoServiceGivesTheLoopTheWorkerRuns) {
  const auto io = pipeline->GetIoService();
  ASSERT_TRUE(io);
  bool inLoop = false;
  RunOnWorker([&] { inLoop = io->get_executor().running_in_this_thread(); });
  EXPECT_TRUE(inLoop);
}

}  // namespace
