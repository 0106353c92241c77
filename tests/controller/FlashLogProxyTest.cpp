// The error forwarder on its own: what it passes on, that its own sending
// never comes round again, and that it may be let go on its sending thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/FlashLogProxy.h"
#include "log/Log.h"
#include "support/LogCapture.h"

namespace {

constexpr std::chrono::seconds kWait{10};

// Records what it is given; optionally logs an error while it sends, as a
// send to a connection that has gone does.
class RecordingLogger : public IRemoteLogger {
 public:
  void Log(pl_log_severity severity, const std::string& text) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(std::to_string(severity) + " " + text);
    }
    changed.notify_all();
    if (errorWhileSending) LogError("I have no connection with id 7");
    if (onSend) onSend();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return lines.size() >= count; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool errorWhileSending = false;
  std::function<void()> onSend;
};

TEST(FlashLogProxyTest, PassesOnFatalAndErrorRecordsInOrderAndNothingElse) {
  testsupport::LogCapture capture;
  auto logger = std::make_shared<RecordingLogger>();
  auto proxy = std::make_shared<FlashLogProxy>(logger);
  norv::log::LogEngine::Instance()->AddHandler(proxy);

  LogInfo("info");
  LogWarning("warning");
  LogError("first");
  NORV_LOG(norv::log::FATAL, norv::log::GENERAL) << "second";
  LogDebug("debug");
  LogError("third");
  norv::log::LogEngine::Instance()->RemoveHandler(FlashLogProxy::kName);
  proxy->Stop();  // sends what was queued

  EXPECT_EQ(logger->lines, (std::vector<std::string>{"2 first", "2 second", "2 third"}));
}

TEST(FlashLogProxyTest, AnErrorLoggedWhileForwardingIsNotForwardedAgain) {
  testsupport::LogCapture capture;
  auto logger = std::make_shared<RecordingLogger>();
  logger->errorWhileSending = true;
  auto proxy = std::make_shared<FlashLogProxy>(logger);
  norv::log::LogEngine::Instance()->AddHandler(proxy);

  LogError("disk full");
  ASSERT_TRUE(logger->WaitFor(1));
  ASSERT_TRUE(capture.WaitFor("I have no connection with id 7"));
  LogError("marker");
  ASSERT_TRUE(logger->WaitFor(2));
  norv::log::LogEngine::Instance()->RemoveHandler(FlashLogProxy::kName);
  proxy->Stop();

  EXPECT_EQ(logger->lines, (std::vector<std::string>{"2 disk full", "2 marker"}));
}

TEST(FlashLogProxyTest, MayBeReleasedOnItsOwnSendingThread) {
  testsupport::LogCapture capture;
  auto logger = std::make_shared<RecordingLogger>();
  auto proxy = std::make_shared<FlashLogProxy>(logger);
  norv::log::LogEngine::Instance()->AddHandler(proxy);
  std::weak_ptr<FlashLogProxy> watch = proxy;

  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  // As when the controller's last owner goes while a line is being sent:
  // the controller then stops and drops the forwarder on that thread.
  logger->onSend = [&] {
    norv::log::LogEngine::Instance()->RemoveHandler(FlashLogProxy::kName);
    proxy->Stop();
    proxy.reset();
    // Notified under the lock: the test's frame goes once the wait returns.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    released.notify_all();
  };
  LogError("last words");
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(released.wait_for(lock, kWait, [&] { return done; }));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
