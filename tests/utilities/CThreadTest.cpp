/*
 * Runs small bodies on CThread and checks start, join, exit code, thread name and what reaches the
 * log. FunctionThread turns a lambda into svc(), whose result ExitCode gives after Join. One Start
 * must be joined before the next is accepted.
 */
#include "utilities/CThread.h"

#include <gtest/gtest.h>

#include <ace/Log_Msg.h>

#include <functional>
#include <stdexcept>

#include "log/LogLevel.h"
#include "platform/Thread.h"
#include "ThreadTestSupport.h"

using namespace threadtest;

namespace {

class FunctionThread : public CThread {
 public:
  explicit FunctionThread(std::function<int()> body, std::string name = {})
      : CThread(std::move(name)), body_(std::move(body)) {}
  // The join has to happen here: body_ and this class's svc() are gone by the time the base
  // destructor runs, while the thread may still be using them.
  ~FunctionThread() override { Join(); }

 protected:
  int svc() override { return body_(); }

 private:
  std::function<int()> body_;
};

TEST(CThreadTest, RunsTheBodyOnItsOwnNamedThreadAndJoinsOnce) {
  // The new thread writes both variables without a lock, so they may be read only after Join.
  std::string name;
  std::thread::id id;
  FunctionThread thread(
      [&] {
        name = plat::thread::CurrentName();
        id = std::this_thread::get_id();
        return 7;
      },
      "Test Thread");
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_FALSE(thread.Join()) << "nothing to join before Start";
  ASSERT_EQ(thread.Start(), 0);
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_EQ(thread.Start(), -1) << "a second thread while the first is not joined";
  EXPECT_TRUE(thread.Join());
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_FALSE(thread.Join());
  // The exit code outlives the join, and the second Join that returned false did not disturb it.
  EXPECT_EQ(thread.ExitCode(), 7);
  EXPECT_EQ(name, "Test Thread");
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(CThreadTest, AnExceptionLeavingTheBodyIsLoggedAndEndsOnlyTheThread) {
  LogCapture log;
  FunctionThread thread([]() -> int { throw std::runtime_error("body broke"); });
  ASSERT_EQ(thread.Start(), 0);
  ASSERT_TRUE(thread.Join());
  // An escaped exception leaves -1 as the exit code, and its text is found in the single error
  // logged.
  EXPECT_EQ(thread.ExitCode(), -1);
  const auto errors = log.Texts(norv::log::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("body broke"), std::string::npos) << errors[0];
}

TEST(CThreadTest, AceErrorsOnTheThreadReachTheLogAndAceDebugLinesDoNot) {
  LogCapture log;
  FunctionThread thread([] {
    ACE_DEBUG((LM_DEBUG, "ace debug line\n"));
    ACE_ERROR((LM_ERROR, "ace error line\n"));
    return 0;
  });
  ASSERT_EQ(thread.Start(), 0);
  ASSERT_TRUE(thread.Join());
  // The body prints through ACE at two levels; only the LM_ERROR line may turn up in the captured
  // log.
  EXPECT_EQ(log.Count("ace debug line"), 0);
  const auto errors = log.Texts(norv::log::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ace error line"), std::string::npos) << errors[0];
}

}  // namespace
