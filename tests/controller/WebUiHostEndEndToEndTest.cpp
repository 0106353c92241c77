// The web page host ending under a meeting whose web UI had come up, on a
// real X server with openbox: the helper is killed, and the meeting window
// shows the page again from a new helper instead of staying blank.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "controller/FlashControl.h"
#include "controller/WebHostMeeting.h"
#include "platform/Proc.h"
#include "support/HangLimit.h"
#include "support/HeldWindowTimers.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using plat::ui::WindowId;

// Green all over; it probes its container once loaded, as the web UI does.
constexpr char kPage[] = R"page(<html><body style="margin:0;background:#00a000">
<script>
function containerResponse(v) {}
function containerVersion(v) {}
function pluginPort(v) {}
function isVirtualMachine(v) {}
window.addEventListener("load", function () {
  window.external.FlashCall("containerProbe", "<Arguments><norvFlashVer>web</norvFlashVer></Arguments>");
});
</script></body></html>)page";

// The helpers this process started that still run.
std::vector<pid_t> Helpers() {
  std::vector<plat::proc::ProcInfo> all;
  std::vector<pid_t> helpers;
  if (!plat::proc::Snapshot(all)) return helpers;
  for (const auto& p : all) {
    if (p.exeName != "norv-webhost") continue;
    std::string stat;
    if (!plat::proc::ReadProcFile("/proc/" + std::to_string(p.pid) + "/stat", stat)) continue;
    // The parent's id is the second field after the name in parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const std::size_t ppidAt = stat.find(' ', close + 2);
    if (ppidAt == std::string::npos) continue;
    if (std::strtol(stat.c_str() + ppidAt + 1, nullptr, 10) == getpid()) helpers.push_back(p.pid);
  }
  return helpers;
}

class WebUiHostEndEndToEndTest : public webuitest::WebHostMeetingTest {
 protected:
  WebUiHostEndEndToEndTest() : WebHostMeetingTest(kPage) {}

  // Whether the middle of the meeting window's client area shows the page.
  bool ShowsPage(WindowId meeting) {
    const plat::Rect client = plat::ui::WindowRect(meeting);
    testsupport::RootScreenshot shot;
    if (!testsupport::GrabRoot(server_, dir_.File("shot.ppm"), shot)) return false;
    int green = 0;
    for (int dy = -20; dy <= 20; dy += 10) {
      for (int dx = -20; dx <= 20; dx += 10) {
        const long long rgb =
            shot.At((client.left + client.right) / 2 + dx, (client.top + client.bottom) / 2 + dy);
        if (rgb == 0x00a000) ++green;
      }
    }
    return green == 25;
  }

  // The only helper, once a new one (not before) has brought its page up.
  pid_t NewHelperUp(const std::vector<pid_t>& before) {
    pid_t up = 0;
    xtest::RunUntil(
        [&] {
          const std::vector<pid_t> now = Helpers();
          if (now.size() != 1 || (!before.empty() && now[0] == before[0]) || !meeting_->Control() ||
              !meeting_->Control()->IsContainerProbed()) {
            return false;
          }
          up = now[0];
          return true;
        },
        testsupport::kHangLimit);
    return up;
  }
};

TEST_F(WebUiHostEndEndToEndTest, AKilledHelperIsStartedAgainAndThePageShowsAgain) {
  ASSERT_TRUE(OpenMeeting());
  ASSERT_TRUE(xtest::RunUntil([&] { return meeting_->Control() && meeting_->Control()->IsContainerProbed(); },
                              testsupport::kHangLimit))
      << log_.Dump();
  const WindowId meeting = meeting_->Window();
  ASSERT_TRUE(xtest::RunUntil([&] { return ShowsPage(meeting); }, testsupport::kHangLimit));
  const std::vector<pid_t> first = Helpers();
  ASSERT_EQ(first.size(), 1u);

  ASSERT_EQ(kill(first[0], SIGKILL), 0);
  // A new helper, whose page comes up and fills the window again.
  EXPECT_TRUE(xtest::RunUntil(
      [&] {
        const std::vector<pid_t> now = Helpers();
        return now.size() == 1 && now[0] != first[0] && meeting_->Control() &&
               meeting_->Control()->IsContainerProbed();
      },
      testsupport::kHangLimit))
      << log_.Dump();
  EXPECT_TRUE(xtest::RunUntil([&] { return ShowsPage(meeting); }, testsupport::kHangLimit));
  EXPECT_TRUE(log_.Contains("The web UI's host ended; loading the web UI again")) << log_.Dump();
}

// A page that brings its helper down each time it comes up: the first end
// is followed by a new helper at once, one soon after that only after a
// pause, so that the page is not fetched and brought up in a loop; a helper
// that kept its page a minute makes the next end a first one again.
TEST_F(WebUiHostEndEndToEndTest, AHelperEndingSoonAfterItsStartIsStartedAgainOnlyAfterAPause) {
  auto timers = std::make_shared<testsupport::TimerLog>();
  makeTimers_ = [timers](WindowId window) -> std::unique_ptr<WTL::IHostTimers> {
    return std::make_unique<testsupport::FakeTimers>(timers, window);
  };
  ASSERT_TRUE(OpenMeeting());
  const pid_t first = NewHelperUp({});
  ASSERT_NE(first, 0) << log_.Dump();

  ASSERT_EQ(kill(first, SIGKILL), 0);
  const pid_t second = NewHelperUp({first});
  ASSERT_NE(second, 0) << log_.Dump();
  EXPECT_EQ(meeting_->ReloadCount(), 1);

  ASSERT_EQ(kill(second, SIGKILL), 0);
  // Handled once either a new helper is on its way or its start waits.
  ASSERT_TRUE(xtest::RunUntil(
      [&] { return meeting_->ReloadCount() > 1 || timers->running[sswtl::ZederidWnd::kHostRestartTimerId]; },
      testsupport::kHangLimit));
  EXPECT_EQ(meeting_->ReloadCount(), 1);
  EXPECT_TRUE(Helpers().empty());
  EXPECT_TRUE(log_.Contains("loading the web UI again in 2000 ms")) << log_.Dump();

  ASSERT_TRUE(timers->Fire(sswtl::ZederidWnd::kHostRestartTimerId));
  const pid_t third = NewHelperUp({second});
  ASSERT_NE(third, 0) << log_.Dump();
  EXPECT_EQ(meeting_->ReloadCount(), 2);
  EXPECT_TRUE(xtest::RunUntil([&] { return ShowsPage(meeting_->Window()); }, testsupport::kHangLimit));

  // It kept its page a minute: its end is a first one again.
  ASSERT_TRUE(timers->Fire(sswtl::ZederidWnd::kHostSteadyTimerId));
  ASSERT_EQ(kill(third, SIGKILL), 0);
  ASSERT_NE(NewHelperUp({third}), 0) << log_.Dump();
  EXPECT_EQ(meeting_->ReloadCount(), 3);
  EXPECT_EQ(timers->calls, (std::vector<std::string>{"Set 1 60000", "Set 1 60000", "Set 4 60000", "Set 3 2000",
                                                     "Set 1 60000", "Set 4 60000", "Set 1 60000", "Set 4 60000"}));
}

}  // namespace
