#include "launchers/starter/LauncherDialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace launcher;

// The window side as the dialog sees it: what it was asked, in order, and a
// worker and download whose answers the test sets.
class RecordingHost final : public LauncherDialog::Host {
 public:
  void Repaint() override { events.push_back("repaint"); }
  void SetTimer(int id, std::chrono::milliseconds interval) override {
    events.push_back("timer " + std::to_string(id) + " " + std::to_string(interval.count()));
  }
  void KillTimer(int id) override { events.push_back("kill " + std::to_string(id)); }
  // The box runs a loop of its own: what reaches the window meanwhile is
  // handled inside it (whileErrorShows plays that).
  void ShowError(const std::string& text) override {
    events.push_back("error " + text);
    errorShowing = true;
    if (whileErrorShows) whileErrorShows();
    errorShowing = false;
  }
  void End(int result) override {
    events.push_back((errorShowing ? "end under the error box " : "end ") + std::to_string(result));
  }
  bool StartWorker() override {
    events.push_back("start");
    running = startable;
    return startable;
  }
  void CancelWorker() override { events.push_back("cancel"); }
  void AbandonWorker() override {
    events.push_back("abandon");
    running = false;
  }
  bool WorkerRunning() const override { return running; }
  void ReapWorker() override {
    events.push_back("reap");
    running = false;
  }
  void GetProgress(std::string& text, int& percent) const override {
    if (!downloading) return;
    text = progressText;
    percent = progressPercent;
  }
  int UrlMonState() const override { return state; }

  std::vector<std::string> events;
  std::function<void()> whileErrorShows;
  bool errorShowing = false;
  bool startable = true;
  bool running = false;
  bool downloading = false;
  std::string progressText;
  int progressPercent = 0;
  int state = CURLMon::kIdle;
};

class LauncherDialogTest : public ::testing::Test {
 protected:
  RecordingHost host_;
  LauncherDialog dialog_{host_, std::chrono::milliseconds(5000)};
};

TEST_F(LauncherDialogTest, ADownloadShowsItsProgressThenInstalling) {
  dialog_.OnInit();
  EXPECT_EQ(dialog_.view().status, "Downloading 0%...");
  dialog_.SetBanner("Downloading Norv...");
  dialog_.OnWorkerMessage(kMsgRepaint, 0, 0);

  host_.downloading = true;
  host_.progressText = "Downloaded 1.50 KB of 4.00 KB";
  host_.progressPercent = 37;
  dialog_.OnTimer(kProgressTimer);
  EXPECT_EQ(dialog_.view().status, "Downloaded 1.50 KB of 4.00 KB");
  EXPECT_EQ(dialog_.view().progress, 37);
  host_.progressText = "Downloaded 1.50 KB (total size unknown)";
  host_.progressPercent = -1;
  dialog_.OnTimer(kProgressTimer);
  EXPECT_EQ(dialog_.view().progress, -1);

  host_.downloading = false;
  host_.state = CURLMon::kCompleted;
  dialog_.OnWorkerMessage(kMsgDownloadFinished, 0, 0);
  EXPECT_EQ(dialog_.view().banner, "Installing...");
  EXPECT_EQ(dialog_.view().status, "Installing...");
  EXPECT_EQ(dialog_.view().progress, 100);
  // A progress tick after the download shows nothing of it.
  dialog_.OnTimer(kProgressTimer);
  EXPECT_EQ(dialog_.view().status, "");
  EXPECT_EQ(dialog_.view().progress, 0);

  dialog_.OnWorkerMessage(kMsgWorkerFinished, 0, 0);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"start", "repaint", "repaint", "repaint", "repaint", "repaint",
                                                    "reap", "end 2"}));
}

TEST_F(LauncherDialogTest, ADownloadThatDidNotCompleteClearsTheTexts) {
  dialog_.OnInit();
  dialog_.SetBanner("Downloading Norv...");
  host_.state = CURLMon::kCancelled;
  dialog_.OnWorkerMessage(kMsgDownloadFinished, 0, 0);
  EXPECT_EQ(dialog_.view().banner, "");
  EXPECT_EQ(dialog_.view().status, "");
  EXPECT_EQ(dialog_.view().progress, 0);
}

TEST_F(LauncherDialogTest, CancelWaitsForTheWorkerThenLeavesIt) {
  dialog_.OnInit();
  host_.downloading = true;
  host_.progressText = "Downloaded 1.50 KB of 4.00 KB";
  dialog_.OnCancel();
  EXPECT_EQ(dialog_.view().status, "Canceling...");
  EXPECT_FALSE(dialog_.view().cancelEnabled);
  // A download that goes on does not write over what the user was told.
  dialog_.OnTimer(kProgressTimer);
  EXPECT_EQ(dialog_.view().status, "Canceling...");
  // The worker does not stop: after the wait it is left behind, and its
  // progress timer with it.
  dialog_.OnTimer(kCancelTimer);
  EXPECT_EQ(dialog_.view().status, "Cancelled");
  EXPECT_TRUE(dialog_.view().cancelEnabled);
  // Cancel again ends the window.
  dialog_.OnCancel();
  EXPECT_EQ(host_.events, (std::vector<std::string>{"start", "cancel", "timer 2 5000", "repaint", "kill 2", "abandon",
                                                    "kill 1", "repaint", "end 2"}));
}

TEST_F(LauncherDialogTest, AWorkerThatStopsInTimeEndsTheWindow) {
  dialog_.OnInit();
  dialog_.OnCancel();
  dialog_.OnWorkerMessage(kMsgWorkerFinished, 0, 0);
  EXPECT_EQ(host_.events.back(), "end 2");
  EXPECT_EQ(std::count(host_.events.begin(), host_.events.end(), "abandon"), 0);
}

// A termination signal cancels as the button does; nobody is left to press
// Cancel again, so the window ends once the worker has ended or been left.
TEST_F(LauncherDialogTest, AnEndRequestCancelsAndEndsTheWindow) {
  struct Case {
    const char* name;
    std::function<void(LauncherDialog&, RecordingHost&)> steps;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases{
      {"worker stops in time",
       [](LauncherDialog& d, RecordingHost&) {
         d.OnEndRequest();
         d.OnWorkerMessage(kMsgWorkerFinished, 0, 0);
       },
       {"start", "cancel", "timer 2 5000", "repaint", "reap", "end 2"}},
      {"worker left behind",
       [](LauncherDialog& d, RecordingHost&) {
         d.OnEndRequest();
         d.OnTimer(kCancelTimer);
       },
       {"start", "cancel", "timer 2 5000", "repaint", "kill 2", "abandon", "kill 1", "end 2"}},
      {"while the user's cancel waits",
       [](LauncherDialog& d, RecordingHost&) {
         d.OnCancel();
         d.OnEndRequest();
         d.OnTimer(kCancelTimer);
       },
       {"start", "cancel", "timer 2 5000", "repaint", "kill 2", "abandon", "kill 1", "end 2"}},
      {"after the user's cancel gave the worker up",
       [](LauncherDialog& d, RecordingHost&) {
         d.OnCancel();
         d.OnTimer(kCancelTimer);
         d.OnEndRequest();
       },
       {"start", "cancel", "timer 2 5000", "repaint", "kill 2", "abandon", "kill 1", "repaint", "end 2"}},
      {"no worker",
       [](LauncherDialog& d, RecordingHost& h) {
         h.running = false;
         d.OnEndRequest();
       },
       {"start", "end 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    LauncherDialog dialog(host, std::chrono::milliseconds(5000));
    dialog.OnInit();
    c.steps(dialog, host);
    EXPECT_EQ(host.events, c.events);
  }
}

TEST_F(LauncherDialogTest, FailuresAreShownThenTheWindowEnds) {
  struct Case {
    long code;
    long meaningful;
    std::string text;
  } cases[] = {
      {1619, 1,
       "Installation failed.\r\nThis installation package could not be opened. Verify that the package exists and "
       "that you can access it."},
      {0, 1, "Installation failed.\r\nUnknown error"},
      {1603, 0, "Installation failed.\r\nInternal error"},
  };
  for (const Case& c : cases) {
    RecordingHost host;
    LauncherDialog dialog(host);
    dialog.OnInit();
    dialog.OnWorkerMessage(kMsgInstallError, c.code, c.meaningful);
    EXPECT_EQ(host.events, (std::vector<std::string>{"start", "error " + c.text, "end 2"}));
  }

  RecordingHost host;
  host.startable = false;
  LauncherDialog dialog(host);
  dialog.OnInit();
  EXPECT_EQ(host.events, (std::vector<std::string>{"start", "error Not enough memory", "end 2"}));
}

// The worker ends right after it reports a failure, so its last message
// comes while the box is up: the window ends only once the box is closed, or
// the box would close before the user read it.
TEST_F(LauncherDialogTest, TheErrorBoxOutlastsTheWorkersEnd) {
  dialog_.OnInit();
  host_.whileErrorShows = [this] { dialog_.OnWorkerMessage(kMsgWorkerFinished, 0, 0); };
  dialog_.OnWorkerMessage(kMsgInstallError, 1603, 1);
  EXPECT_EQ(host_.events,
            (std::vector<std::string>{"start", "error Installation failed.\r\nFatal error during installation.",
                                      "reap", "end 2"}));
}

}  // namespace
