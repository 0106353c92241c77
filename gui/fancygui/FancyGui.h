#pragma once
// The widget kit's host: a borderless, always-on-top window on a 32-bit ARGB
// visual that composes its background picture and its windowless widgets
// into a back buffer and presents that with per-pixel alpha. Fully
// transparent pixels are cut out of the window's outline and let clicks
// through to what lies beneath, with or without a compositor. The host
// hides in state 0, slides up out of the top edge of the screen when the
// mouse has left it, lets the user drag it sideways within the desktop and
// hands mouse input to its widgets in creation order.
//
// The class is abstract: a derived window gives the background, the widgets,
// the timings and the hooks. Everything runs on the GUI thread that created
// the window; other threads post messages to it. Diagnostic lines go to the
// kit's debug output (gui/fancygui/DebugOutput.h), never to the log.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "gui/fancygui/Canvas.h"
#include "gui/fancygui/HostTimers.h"
#include "gui/fancygui/LoadBitmapFromResource.h"
#include "platform/Window.h"

namespace plat {
class IScreenSource;
namespace ui {
class DisplayChangeWatch;
}
}  // namespace plat

namespace WTL {

// Sent by the host to itself when the pointer rested over it (the hover
// timer); handled like every other mouse message.
constexpr std::uint32_t kMsgMouseHover = 0x02A1;

class FancyGui : public plat::ui::WindowHandler {
 public:
  class VirtualWnd;
  class Button;
  class DropdownButton;
  class Banner;
  class TextDecoration;

  // Timer ids of the host window.
  static constexpr int kFadeTimer = 1;
  static constexpr int kAutoHideTimer = 2;
  static constexpr int kSlideTimer = 3;
  static constexpr int kHoverTimer = 4;

  enum SlideState { kShown = 0, kHidden = 1, kHiding = 2, kShowing = 3 };

  // Empty timers: the window's own message-queue timers.
  explicit FancyGui(TimerFactory timers = {});
  ~FancyGui() override;
  FancyGui(const FancyGui&) = delete;
  FancyGui& operator=(const FancyGui&) = delete;

  // Makes the window (not shown) and its widgets; 0 when no window can be
  // made. The owner keeps the window above its own.
  plat::ui::WindowId Create(plat::ui::WindowId owner = 0);
  void DestroyWindow();
  plat::ui::WindowId window() const { return window_; }

  void SetState(int state);
  int GetState() const { return state_; }
  void Redraw();
  void UpdateAutoHide();
  void StartHide();
  void StartAnimation(Button* button);
  void StopAnimation(Button* button);

  // Widgets and the derived window raise or lower the count and then call
  // UpdateAutoHide; they set needsRedraw when their look changed.
  int keepVisibleCount = 0;
  bool needsRedraw = true;

  // What the host is and shows, for its widgets and derived windows.
  const Bitmap& Background() const { return background_; }
  plat::ui::Size GetSize() const { return size_; }
  plat::Point GetPosition() const { return position_; }
  int GetSlideState() const { return slideState_; }
  int GetSlideProgress() const { return slideProgress_; }
  bool IsMouseInside() const { return mouseInside_; }
  bool IsDragging() const { return dragging_; }
  const std::vector<std::shared_ptr<VirtualWnd>>& Children() const { return children_; }
  std::shared_ptr<VirtualWnd> Hovered() const { return hovered_; }
  std::shared_ptr<VirtualWnd> Pressed() const { return pressed_; }
  // Compositions of the back buffer and presentations of it, since creation.
  std::uint64_t CompositionCount() const { return compositions_; }
  std::uint64_t LayerUpdateCount() const { return layerUpdates_; }

  // Measures texts of the widgets and lists; Pango unless replaced.
  plat::ui::ITextMeasurer& TextMeasurer();
  void SetTextMeasurer(std::shared_ptr<plat::ui::ITextMeasurer> measurer);
  // The dots per inch the widgets draw for; the screen's unless set.
  int GetDpi() const { return dpi_; }
  void SetDpi(int dpi) { dpi_ = dpi; }
  // Where the monitors come from; the GUI thread's own connection unless set.
  void SetScreenSource(std::shared_ptr<plat::IScreenSource> screen);

  // The kit's message handling; a derived window handles its own messages
  // first and passes the rest here.
  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 protected:
  virtual void OnMouseLeave();
  virtual void OnCommand() {}
  virtual void LoadBackground(Bitmap& bitmap) = 0;
  virtual bool IsExpanded() { return false; }
  virtual void SetExpanded(bool /*expanded*/) {}
  virtual void CreateWidgets(std::vector<std::shared_ptr<VirtualWnd>>& children) = 0;
  virtual void OnWidgetsCreated() = 0;
  virtual void OnDestroyWindow() = 0;
  virtual void OnMouseEnter();
  virtual int GetAutoHideDelay() = 0;
  virtual int GetExpandedTimeout() = 0;
  virtual void AdjustSize(plat::ui::Size& /*size*/) {}

 private:
  void OnTimer(int id);
  // cursor: the pointer's screen position when the event happened.
  void OnMouseMove(plat::Point client, plat::Point cursor);
  // The widget under the point becomes the hovered one.
  void HitTest(plat::Point client);
  void OnLButtonDown(plat::Point cursor);
  void OnLButtonUp();
  void OnMouseHoverMessage();
  void OnMouseLeaveMessage();
  void TrackMouse();
  void DestroyPlatformWindow();
  void SlideStep();
  void UpdateLayer();
  void Clamp();
  void PlaceInitially();
  void RedrawIfNeeded();
  // The horizontal extent of all monitors; nothing when unknown.
  std::optional<std::pair<int, int>> DesktopExtent();
  // The primary monitor on the screen; the whole screen when unknown.
  plat::Rect PrimaryMonitorRect();
  plat::IScreenSource* Screen();
  void SetTimer(int id, int periodMs);
  void KillTimer(int id);

  TimerFactory timerFactory_;
  std::unique_ptr<IHostTimers> timers_;
  plat::ui::WindowId window_ = 0;
  int slideStepPeriod_ = 15;
  int slideDistance_ = 38;
  int slideProgress_ = 0;
  int slideState_ = kShown;
  std::set<Button*> animatingButtons_;
  Bitmap background_;
  std::shared_ptr<Bitmap> backBuffer_;
  plat::ui::Size size_;
  std::vector<std::shared_ptr<VirtualWnd>> children_;
  plat::Point position_;
  bool trackingMouse_ = false;
  bool hoverArmed_ = false;
  std::shared_ptr<VirtualWnd> hovered_;
  std::shared_ptr<VirtualWnd> pressed_;
  int state_ = 0;
  bool mouseInside_ = false;
  bool windowHidden_ = false;
  int alignment_ = 1;
  bool dragging_ = false;
  plat::Point dragAnchor_;

  std::uint64_t compositions_ = 0;
  std::uint64_t layerUpdates_ = 0;
  plat::ui::Region opaque_;  // of the back buffer's last composition
  plat::ui::Region inputShape_;
  bool inputShapeSet_ = false;
  int dpi_ = 96;
  std::shared_ptr<plat::ui::ITextMeasurer> measurer_;
  std::shared_ptr<plat::IScreenSource> screen_;
  std::unique_ptr<plat::ui::DisplayChangeWatch> displayWatch_;
};

}  // namespace WTL
