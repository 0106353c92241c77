#include "launchers/starter/LauncherDialog.h"

#include "launchers/starter/InstallError.h"

namespace launcher {

void LauncherDialog::OnInit() {
  if (host_.StartWorker()) return;
  host_.ShowError("Not enough memory");
  host_.End(kDialogEnded);
}

void LauncherDialog::OnCancel() {
  if (!host_.WorkerRunning()) {
    host_.End(kDialogEnded);
    return;
  }
  host_.CancelWorker();
  cancelling_ = true;
  view_.cancelEnabled = false;
  view_.status = "Canceling...";
  host_.SetTimer(kCancelTimer, cancelWait_);
  host_.Repaint();
}

void LauncherDialog::OnEndRequest() {
  ending_ = true;
  if (!cancelling_ || !host_.WorkerRunning()) OnCancel();
}

void LauncherDialog::OnTimer(int id) {
  if (id == kProgressTimer) {
    // Once the user cancelled, the line says so, not the download's count.
    if (cancelling_) return;
    std::string text;
    int percent = 0;
    host_.GetProgress(text, percent);
    view_.status = text;
    view_.progress = percent;
    host_.Repaint();
  } else if (id == kCancelTimer) {
    host_.KillTimer(kCancelTimer);
    // A worker that does not stop is left to end by itself: a thread
    // cannot be killed safely, and it reaches the window only through
    // messages that find no window once it is gone. Its progress timer
    // goes with it.
    if (host_.WorkerRunning()) {
      host_.AbandonWorker();
      host_.KillTimer(kProgressTimer);
    }
    // Nobody is left to press Cancel again.
    if (ending_) {
      host_.End(kDialogEnded);
      return;
    }
    view_.cancelEnabled = true;
    view_.status = "Cancelled";
    host_.Repaint();
  }
}

void LauncherDialog::OnWorkerMessage(unsigned message, long wParam, long lParam) {
  switch (message) {
    case kMsgInstallError:
      showingError_ = true;
      host_.ShowError(InstallErrorText(static_cast<int>(wParam), lParam != 0));
      showingError_ = false;
      host_.End(kDialogEnded);
      break;
    case kMsgDownloadFinished:
      if (host_.UrlMonState() == CURLMon::kCompleted) {
        view_.progress = 100;
        view_.status = view_.banner = "Installing...";
      } else {
        view_.progress = 0;
        view_.status.clear();
        view_.banner.clear();
      }
      host_.Repaint();
      break;
    case kMsgWorkerFinished:
      host_.ReapWorker();
      // The worker ends right after its failure: its message comes while
      // the box runs its own loop, where ending would close the box unread.
      // The window ends once the box is closed.
      if (!showingError_) host_.End(kDialogEnded);
      break;
    case kMsgRepaint:
      host_.Repaint();
      break;
    default:
      break;
  }
}

}  // namespace launcher
