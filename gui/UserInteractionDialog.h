#pragma once
// The web UI's notification dialogs (INFO, ALERT, REQUEST, UPGRADE): a
// borderless skinned window with the message and one to three answer
// buttons, stacked upwards from the lower right corner of the screen. It
// may chime, closes itself after the request's timer (answering as the
// second answer does) and replies to the web UI with the chosen answer's
// caption through IGuiController (nothing for INFO, nothing once the web UI
// withdrew the request).
//
// The tray GUI makes one per request, sets the bottom limit and runs Show
// on its GUI thread; Show returns when the dialog has ended, after which
// the tray's notify window gets the registered message
// "AppShareCloseDialog" (wparam: the dialog) and may re-stack the dialogs
// still open with MoveTo. Everything runs on that GUI thread except the
// read-only accessors marked "any thread".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/MessageQueue.h"
#include "platform/Rect.h"

class ActionRequest;
class IGuiController;

namespace plat::ui {
class ITextMeasurer;
class Tooltip;
}  // namespace plat::ui

namespace sswtl {

class CSkin;
class OwnerDrawButton;

class UserInteractionDialog : private plat::ui::WindowHandler {
 public:
  // Control ids.
  static constexpr int kOk = 1;
  static constexpr int kCancel = 2;
  static constexpr int kMiddle = 1001;
  static constexpr int kMessage = 1000;
  static constexpr int kTitle = 1002;
  static constexpr int kChime = 156;
  static constexpr int kCloseTimer = 1;

  using TimerStarter =
      std::function<void(plat::ui::WindowId window, int id, std::chrono::milliseconds interval)>;

  UserInteractionDialog(std::unique_ptr<ActionRequest> request, plat::ui::WindowId notifyWindow,
                        std::shared_ptr<IGuiController> controller);
  virtual ~UserInteractionDialog();
  UserInteractionDialog(const UserInteractionDialog&) = delete;
  UserInteractionDialog& operator=(const UserInteractionDialog&) = delete;

  // The lowest the stack may reach (screen height - 20 unless set).
  void SetBottomLimit(int y) { y_ = y; }
  // Runs the dialog until it is answered.
  void Show();

  // Withdraws the request: the dialog closes without a reply.
  void Withdraw();
  // The web-UI connection withdrew its request while others asked the same:
  // the reply no longer goes to it.
  void ReleaseAsker(int connectionId);
  // Re-stacking: the dialog's top edge moves to top (left edge and size
  // kept), and it is shown.
  void MoveTo(int top);

  // The dialog's request while it waits for an answer (null afterwards).
  const ActionRequest* request() const { return request_.get(); }
  // Any thread.
  plat::ui::WindowId window() const { return window_.load(); }
  plat::ui::WindowId controlWindow(int id) const;
  bool IsOpen() const { return !closed_.load(); }
  int x() const { return x_; }
  int top() const { return top_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stackedHeight() const { return stackedHeight_; }

  // The height of the dialogs stacked now (GUI thread).
  static int StackHeight();

  // Attaches a tip with the text to a control; false for item 0 or no text.
  bool AddDialogItemTooltip(int itemId, const char* utf8);

  // Tests drive the close timer themselves.
  void SetTimerStarter(TimerStarter starter) { startTimer_ = std::move(starter); }
  // Tests measure text with a fixed advance.
  void SetMeasurer(std::shared_ptr<plat::ui::ITextMeasurer> measurer);

 private:
  class Text;
  struct Layout;

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;
  void Init();
  void Answer(int id);
  void Release();

  std::unique_ptr<ActionRequest> request_;
  const plat::ui::WindowId notifyWindow_;
  const std::shared_ptr<IGuiController> controller_;
  std::atomic<plat::ui::WindowId> window_{0};
  int x_ = 0;
  int y_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
  int stackedHeight_ = 0;
  bool timerArmed_ = false;
  std::atomic<bool> closed_{true};
  // The quit that ends this dialog's loop was posted for it; without one, a
  // closed dialog's loop was ended by a quit meant for the loops below.
  bool endPosted_ = false;
  bool upgrade_ = false;
  std::shared_ptr<CSkin> background_, middleSkin_, okSkin_, cancelSkin_;
  std::unique_ptr<OwnerDrawButton> ok_, cancel_, middle_;
  std::atomic<plat::ui::WindowId> okWindow_{0}, cancelWindow_{0}, middleWindow_{0};
  std::unique_ptr<Text> message_, title_;
  std::unique_ptr<plat::ui::Tooltip> tooltip_;
  std::shared_ptr<plat::ui::ITextMeasurer> measurer_;
  TimerStarter startTimer_;
};

}  // namespace sswtl
