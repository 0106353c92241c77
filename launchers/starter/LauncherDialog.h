#pragma once
// What the launcher window does, apart from drawing it: the texts and the
// progress it shows, its two timers, and what its worker's messages and the
// Cancel button make of them. The window (or a test) plays the Host.

#include <chrono>
#include <string>

#include "launchers/starter/LauncherWorker.h"

namespace launcher {

// What the window shows.
struct LauncherView {
  std::string banner;                     // the phase text over the banner
  std::string status = "Downloading 0%...";
  int progress = 0;                       // 0..100, -1 unknown
  bool cancelEnabled = true;
};

constexpr int kCancelTimer = 2;
constexpr std::chrono::milliseconds kCancelWait{5000};
// The dialog's end code for every way out.
constexpr int kDialogEnded = 2;

class LauncherDialog {
 public:
  class Host {
   public:
    virtual ~Host() = default;
    // The view changed; paint it again.
    virtual void Repaint() = 0;
    virtual void SetTimer(int id, std::chrono::milliseconds interval) = 0;
    virtual void KillTimer(int id) = 0;
    // A modal error box over the window. Its loop of its own handles what
    // reaches the window meanwhile.
    virtual void ShowError(const std::string& text) = 0;
    virtual void End(int result) = 0;
    // The worker: started (false when it cannot be), asked to stop, left
    // to end by itself, and whether it still runs.
    virtual bool StartWorker() = 0;
    virtual void CancelWorker() = 0;
    virtual void AbandonWorker() = 0;
    virtual bool WorkerRunning() const = 0;
    // The worker said it has finished: its thread is collected.
    virtual void ReapWorker() = 0;
    // The download's progress and the last request's state.
    virtual void GetProgress(std::string& text, int& percent) const = 0;
    virtual int UrlMonState() const = 0;
  };

  explicit LauncherDialog(Host& host, std::chrono::milliseconds cancelWait = kCancelWait)
      : host_(host), cancelWait_(cancelWait) {}

  // Shown: the worker starts; when it cannot, the user is told and the
  // window ends.
  void OnInit();
  // The Cancel button (or Esc, or closing the window).
  void OnCancel();
  // A termination signal: cancels as the button does, and the window ends
  // once the worker has ended or been given up.
  void OnEndRequest();
  void OnTimer(int id);
  // The worker's messages (kMsgInstallError .. kMsgRepaint).
  void OnWorkerMessage(unsigned message, long wParam, long lParam);
  // The worker's banner text (any thread hands it over through the window).
  void SetBanner(const std::string& text) { view_.banner = text; }

  const LauncherView& view() const { return view_; }

 private:
  Host& host_;
  const std::chrono::milliseconds cancelWait_;
  LauncherView view_;
  bool cancelling_ = false;
  bool showingError_ = false;
  bool ending_ = false;
};

}  // namespace launcher
