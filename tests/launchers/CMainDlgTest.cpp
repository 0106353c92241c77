// The launcher window on a private X server, driven by a scripted worker:
// what it shows at a given progress, the pressed Cancel, a worker that does
// not hear the cancel, and a drag from any point.

#include "launchers/starter/CMainDlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Window.h"
#include "support/GoldenPicture.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

using namespace launcher;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;
// Where the window lies when centred on that screen.
const std::string kWindowCrop = "481x185+399+419";

// A worker that downloads for ever at 37 % and does not hear a cancel until
// the test lets it go.
class StuckDownload final : public ILauncherWork {
 public:
  explicit StuckDownload(ILauncherWindow& window) : window_(window) {}
  int Run() override {
    window_.StartTimer(kProgressTimer, kProgressTimerMs);
    window_.SetBannerText("Downloading Norv...");
    window_.Send(kMsgRepaint);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
    window_.StopTimer(kProgressTimer);
    finished_ = true;
    changed_.notify_all();
    return 0;
  }
  void Cancel() override { ++cancels; }
  void GetProgress(std::string& text, int& percent) const override {
    text = "Downloaded 1.50 KB of 4.00 KB";
    percent = 37;
  }
  int State() const override { return CURLMon::kDownloading; }
  bool TokenFound() const override { return false; }
  void DeleteSelf() override {}

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool WaitFinished() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [this] { return finished_; });
  }

  std::atomic<int> cancels{0};

 private:
  ILauncherWindow& window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool finished_ = false;
};

class CMainDlgTest : public ::testing::Test {
 protected:
  explicit CMainDlgTest(bool windowManager = false)
      : xvfb_(testsupport::XvfbServer::Options{kScreenWidth, kScreenHeight, 24, windowManager}) {}

  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    plat::ui::SetDisplayName(xvfb_.display());
  }
  void TearDown() override {
    if (auto work = Work()) work->Release();
    if (gui_.joinable()) gui_.join();
    if (auto work = Work()) { EXPECT_TRUE(work->WaitFinished()); }
    plat::ui::SetDisplayName("");
  }

  // The worker the window made on its thread; null before that.
  std::shared_ptr<StuckDownload> Work() {
    std::lock_guard<std::mutex> lock(workMutex_);
    return work_;
  }

  // Runs the window on a GUI thread of its own; its id once it shows.
  std::string Open(std::chrono::milliseconds cancelWait) {
    gui_ = std::thread([this, cancelWait] {
      {
        CMainDlg dialog(
            [this](ILauncherWindow& window) {
              auto work = std::make_shared<StuckDownload>(window);
              std::lock_guard<std::mutex> lock(workMutex_);
              work_ = work;
              return work;
            },
            cancelWait);
        result_ = dialog.DoModal();
      }
      plat::ui::CloseThreadDisplay();
    });
    // A search that meets a window going away is made again.
    const unsigned long window = xvfb_.FindWindow({"--onlyvisible", "--class", "Norv launcher"});
    return window == 0 ? std::string() : std::to_string(window);
  }

  // The screen settles in its own time: shots until one matches (the bound
  // only ends a hung test).
  bool Shows(const std::string& golden, std::string& verdict) {
    const std::string shot = temp_.File("shot.xwd");
    const auto giveUp = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (xvfb_.Run({"xwd", "-root", "-silent", "-out", shot}) == 0 &&
          testsupport::MatchesGolden(xvfb_, shot, std::string(NORV_LAUNCHERS_GOLDEN_DIR) + "/" + golden, verdict,
                                     testsupport::GoldenCheck{kWindowCrop}))
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testsupport::XvfbServer xvfb_;
  testsupport::TempDir temp_;
  std::thread gui_;
  std::mutex workMutex_;
  std::shared_ptr<StuckDownload> work_;
  std::atomic<int> result_{-1};
};

TEST_F(CMainDlgTest, ADownloadShowsItsProgressAndAWorkerDeafToCancelIsLeftBehind) {
  const std::string window = Open(300ms);
  ASSERT_FALSE(window.empty());
  std::string verdict;
  EXPECT_TRUE(Shows("launcher-37.png", verdict)) << verdict;

  // Cancel held down: its bands swap and its text moves.
  ASSERT_EQ(xvfb_.Run({"xdotool", "mousemove", "--window", window, "426", "163", "mousedown", "1"}), 0);
  EXPECT_TRUE(Shows("launcher-cancel-pressed.png", verdict)) << verdict;
  ASSERT_EQ(xvfb_.Run({"xdotool", "mouseup", "1"}), 0);

  // The worker does not stop: after the wait the window says so and Cancel
  // works again; a second Cancel ends the window with the worker still out.
  if (std::getenv("NORV_WRITE_GOLDEN")) std::this_thread::sleep_for(2s);  // past the wait, for the golden
  EXPECT_TRUE(Shows("launcher-cancelled.png", verdict)) << verdict;
  ASSERT_NE(Work(), nullptr);
  EXPECT_EQ(Work()->cancels.load(), 1);
  ASSERT_EQ(xvfb_.Run({"xdotool", "mousemove", "--window", window, "426", "163", "click", "1"}), 0);
  gui_.join();
  EXPECT_EQ(result_.load(), kDialogEnded);
  // Released only now, the worker ends on its own; its messages find no
  // window.
  Work()->Release();
  EXPECT_TRUE(Work()->WaitFinished());
}

TEST_F(CMainDlgTest, AnyPointDragsTheWindowWithoutAWindowManager) {
  const std::string window = Open(kCancelWait);
  ASSERT_FALSE(window.empty());
  std::string before;
  xvfb_.Run({"xdotool", "getwindowgeometry", "--shell", window}, &before);
  EXPECT_NE(before.find("X=399\nY=419\n"), std::string::npos) << before;
  // From the banner, then from the status line's empty part.
  ASSERT_EQ(xvfb_.Run({"xdotool", "mousemove", "--window", window, "100", "30", "mousedown", "1", "mousemove_relative",
                       "--", "50", "40", "mouseup", "1"}),
            0);
  ASSERT_EQ(xvfb_.Run({"xdotool", "mousemove", "--window", window, "20", "120", "mousedown", "1", "mousemove_relative",
                       "--", "-30", "10", "mouseup", "1"}),
            0);
  std::string after;
  const auto giveUp = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (std::chrono::steady_clock::now() < giveUp) {
    xvfb_.Run({"xdotool", "getwindowgeometry", "--shell", window}, &after);
    if (after.find("X=419\nY=469\n") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(after.find("X=419\nY=469\n"), std::string::npos) << after;
  ASSERT_EQ(xvfb_.Run({"xdotool", "key", "--window", window, "Escape"}), 0);  // cancel: the worker is deaf
}

// From the keyboard, under a window manager that gave the window the
// keyboard: Space presses the focused Cancel, and Esc cancels also with the
// pointer resting on Cancel; the window then says it is cancelling.
struct KeyCase {
  const char* name;
  bool pointerOnCancel;
  const char* key;
};
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class CMainDlgKeysTest : public CMainDlgTest, public ::testing::WithParamInterface<KeyCase> {
 protected:
  CMainDlgKeysTest() : CMainDlgTest(true) {}
};

TEST_P(CMainDlgKeysTest, TheKeyCancelsTheDownload) {
  const KeyCase& c = GetParam();
  const std::string window = Open(kCancelWait);
  ASSERT_FALSE(window.empty());
  std::string verdict;
  ASSERT_TRUE(Shows("launcher-37.png", verdict)) << verdict;
  const auto giveUp = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  std::string active;
  while (std::chrono::steady_clock::now() < giveUp) {
    xvfb_.Run({"xdotool", "getactivewindow"}, &active);
    if (active.substr(0, active.find('\n')) == window) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(active.substr(0, active.find('\n')), window);
  if (c.pointerOnCancel) {
    ASSERT_EQ(xvfb_.Run({"xdotool", "mousemove", "--window", window, "426", "163"}), 0);
  } else {
    ASSERT_EQ(xvfb_.Run({"xdotool", "mousemove", "0", "0"}), 0);
  }
  // Through XTEST, to wherever the keyboard is.
  ASSERT_EQ(xvfb_.Run({"xdotool", "key", c.key}), 0);
  EXPECT_TRUE(Shows("launcher-canceling.png", verdict)) << verdict;
  ASSERT_NE(Work(), nullptr);
  EXPECT_EQ(Work()->cancels.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Person, CMainDlgKeysTest,
                         ::testing::Values(KeyCase{"SpaceOnTheFocusedCancel", false, "space"},
                                           KeyCase{"EscapeWithThePointerOnCancel", true, "Escape"}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

}  // namespace
