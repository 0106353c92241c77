/*
 * Shows a wrapped text in a small popup window once the pointer has been over a tool window for a
 * short delay. Tooltip only forwards to Impl, which handles the popup's messages: a hover message
 * stores the pointer's position and starts a timer, the timer's message draws, places and shows
 * the balloon, and a leave message stops the timer and hides it.
 */
#include "platform/Tooltip.h"

#include <algorithm>
#include <chrono>

#include "platform/Canvas.h"
#include "platform/TextLayout.h"
#include "platform/Window.h"
#include "platform/XGui.h"

namespace plat::ui {
namespace {

constexpr int kShowTimer = 1;
constexpr int kPadding = 6;
constexpr auto kHoverDelay = std::chrono::milliseconds(400);

// The text wrapped at maxWidth, drawn dark on a pale balloon with a border.
Image Balloon(const std::string& text, int maxWidth) {
  const Font font{"Tahoma", 11, false};
  const Size size = MeasureWrapped(text, font, maxWidth);
  // Padding goes on both sides, so a text of 100 by 14 pixels makes an image of 112 by 26.
  Image image(size.w + 2 * kPadding, size.h + 2 * kPadding);
  {
    Canvas canvas(image);
    canvas.Fill(0, 0, image.width, image.height, 0xFFFFE0);
    canvas.Frame(0, 0, image.width, image.height, 0x737373);
    DrawWrapped(canvas.cr(), text, font, kPadding, kPadding, maxWidth, 0xFF1A1A1A);
  }
  return image;
}

}  // namespace

// Create is given this object's address as the handler, so it must stay in place while the window
// lives; Tooltip holds it through a pointer and can't be copied.
class Tooltip::Impl : public WindowHandler {
 public:
  Impl(WindowId owner, WindowId tool, std::string text, int maxWidth)
      : tool_(tool), text_(std::move(text)), maxWidth_(maxWidth) {
    WindowSpec spec;
    spec.className = "Norv tooltip";
    spec.owner = owner;
    spec.style = kStylePopup | kStyleTopmost;
    window_ = Create(spec, this);
    // The window comes first because its id is what the hover watch is registered with. If it
    // can't be made, nothing is watched and ok() returns false.
    if (window_) WatchHover(tool, window_);
  }
  ~Impl() override {
    if (window_) {
      UnwatchHover(tool_, window_);
      Destroy(window_);
    }
  }

  std::optional<std::intptr_t> OnMessage(WindowId, Message& m) override {
    // Gone with its connection: the id may be another window's by the time
    // this tip ends.
    if (m.id == kMsgDestroy) {
      window_ = 0;
      return 0;
    }
    if (m.id == kMsgToolHover) {
      if (m.wparam) {
        at_ = UnpackPoint(m.lparam);
        SetTimer(window_, kShowTimer, kHoverDelay);
      } else {
        // The pointer may leave before the delay is over; a timer left running would then show the
        // tip with the pointer already gone.
        KillTimer(window_, kShowTimer);
        Show(window_, ShowCmd::Hide);
        shown_ = false;
      }
      return 0;
    }
    if (m.id == kMsgTimer && m.wparam == kShowTimer) {
      // One hover needs one tick, so the timer is stopped before the tip is shown.
      KillTimer(window_, kShowTimer);
      Present();
      Show(window_, ShowCmd::ShowNoActivate);
      shown_ = true;
      return 0;
    }
    return std::nullopt;
  }

  void SetText(std::string text) {
    text_ = std::move(text);
    // While the tip is hidden the text is only stored; the next timer message draws it.
    if (shown_ && IsVisible(window_)) Present();
  }

  WindowId window_ = 0;

 private:
  const WindowId tool_;
  // Below and right of the pointer where the tip fits, else above or left
  // of it, and never past the monitor's edges.
  void Present() {
    const Image balloon = Balloon(text_, maxWidth_);
    const Rect area = MonitorAt(at_).rect;
    Point place{at_.x + kBelowX, at_.y + kBelowY};
    // On a 1920 by 1080 monitor with the pointer at 1900, 1070, a 112 by 26 balloon would end at
    // 2024, 1114. It moves to x = 1920 - 112 = 1808 and y = 1070 - 4 - 26 = 1040.
    if (place.x + balloon.width > area.right) place.x = area.right - balloon.width;
    if (place.y + balloon.height > area.bottom) place.y = at_.y - kAbove - balloon.height;
    // Applied last, so a balloon larger than the monitor keeps its left and top edges in view.
    place.x = std::max(area.left, place.x);
    place.y = std::max(area.top, place.y);
    PresentArgb(window_, balloon, place, Size{balloon.width, balloon.height});
  }

  static constexpr int kBelowX = 12;
  static constexpr int kBelowY = 18;
  static constexpr int kAbove = 4;
  std::string text_;
  int maxWidth_;
  Point at_;
  bool shown_ = false;
};

Tooltip::Tooltip(WindowId owner, WindowId tool, std::string utf8, int maxWidth)
    : impl_(std::make_unique<Impl>(owner, tool, std::move(utf8), maxWidth)) {}
Tooltip::~Tooltip() = default;
bool Tooltip::ok() const { return impl_->window_ != 0; }
void Tooltip::SetText(std::string utf8) { impl_->SetText(std::move(utf8)); }
WindowId Tooltip::window() const { return impl_->window_; }

}  // namespace plat::ui
