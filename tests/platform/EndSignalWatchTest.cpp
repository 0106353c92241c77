#include "platform/EndSignalWatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "support/ChildExit.h"
#include "support/HangLimit.h"

namespace {

using namespace std::chrono_literals;

// A busy GUI thread: a timer whose handler outlasts its period. The signal
// comes meanwhile.
class BusyTimer : public plat::ui::WindowHandler {
 public:
  explicit BusyTimer(int signal) : signal_(signal) {}
  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message& m) override {
    if (m.id != plat::ui::kMsgTimer) return 0;
    if (!sent_) {
      sent_ = true;
      kill(getpid(), signal_);
    }
    std::this_thread::sleep_for(5ms);
    if (std::chrono::steady_clock::now() > giveUp_) plat::ui::PostQuit(1);
    return 0;
  }

 private:
  const int signal_;
  bool sent_ = false;
  const std::chrono::steady_clock::time_point giveUp_ = std::chrono::steady_clock::now() + testsupport::kHangLimit;
};

// Each end signal reaches the loop while its thread is kept busy, in a
// child process of the test's own, whose signals it may block.
TEST(EndSignalWatchTest, EachEndSignalIsSeenWhileTheLoopIsBusy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const auto busyThenSignalled = [signal] {
      const sigset_t end = plat::proc::EndSignals();
      pthread_sigmask(SIG_BLOCK, &end, nullptr);
      int seen = 0;
      const plat::ui::EndSignalWatch watch([&seen](int number) {
        seen = number;
        plat::ui::PostQuit(0);
      });
      if (!watch.ok()) testsupport::ChildExit(2);
      BusyTimer busy(signal);
      const plat::ui::WindowId w = plat::ui::Create(&busy);
      plat::ui::SetTimer(w, 1, 1ms);
      const int code = plat::ui::RunLoop();
      testsupport::ChildExit(code == 0 && seen == signal ? 0 : 1);
    };
    EXPECT_EXIT(busyThenSignalled(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
