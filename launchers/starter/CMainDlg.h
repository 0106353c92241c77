#pragma once
// The launcher window: a small undecorated window, dragged by any point,
// with the banner and its phase text, the status line, the progress bar and
// a Cancel button with a face of its own. It runs the launcher's worker on a
// thread of its own and shows what the worker reports. GUI thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "launchers/starter/LauncherDialog.h"
#include "platform/Image.h"
#include "platform/Rect.h"
#include "platform/Window.h"

namespace launcher {

class CMainDlg final : public plat::ui::WindowHandler, private LauncherDialog::Host {
 public:
  // Makes the work for the window it reports to.
  using WorkFactory = std::function<std::shared_ptr<ILauncherWork>(ILauncherWindow& window)>;
  // The real work: LauncherWorker with these settings, for the launcher at
  // modulePath.
  static WorkFactory RealWork(LauncherSettings settings, std::string modulePath);

  explicit CMainDlg(WorkFactory makeWork, std::chrono::milliseconds cancelWait = kCancelWait);
  ~CMainDlg() override;
  CMainDlg(const CMainDlg&) = delete;
  CMainDlg& operator=(const CMainDlg&) = delete;

  // Shows the window and runs until it ends: kDialogEnded, or 0 when
  // another launcher window is up in this process or none could be made.
  // A lost X server ends the run as a termination signal does.
  int DoModal();
  // A termination signal, on the window's thread while DoModal runs.
  void RequestEnd() { dialog_.OnEndRequest(); }
  // After DoModal: whether the file name carried a token, and removing the
  // launcher's own file when it did.
  bool TokenFound() const;
  void DeleteSelf();
  // Whether a worker was left running after a cancel: the process must end
  // without running its static destructors under it.
  bool WorkerAbandoned() const { return abandoned_; }

  plat::ui::WindowId window() const { return window_; }
  const LauncherView& view() const { return dialog_.view(); }

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 private:
  class Seam;
  class CancelButton;

  // LauncherDialog::Host
  void Repaint() override;
  void SetTimer(int id, std::chrono::milliseconds interval) override;
  void KillTimer(int id) override;
  void ShowError(const std::string& text) override;
  void End(int result) override;
  bool StartWorker() override;
  void CancelWorker() override;
  void AbandonWorker() override;
  bool WorkerRunning() const override;
  void ReapWorker() override;
  void GetProgress(std::string& text, int& percent) const override;
  int UrlMonState() const override;

  plat::ui::Image Render() const;
  void DrawCancel(plat::ui::Image& canvas, const plat::Rect& rect, bool pressed, bool enabled) const;

  const WorkFactory makeWork_;
  LauncherDialog dialog_;
  std::shared_ptr<Seam> seam_;
  std::shared_ptr<ILauncherWork> worker_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
  std::unique_ptr<CancelButton> cancel_;
  plat::ui::WindowId window_ = 0;
  plat::Rect status_;
  plat::Rect progress_;
  plat::Rect banner_;
  bool dragging_ = false;
  plat::Point dragFrom_;
  plat::Rect dragStart_;
  bool ended_ = false;
  bool abandoned_ = false;
  int result_ = 0;
};

}  // namespace launcher
