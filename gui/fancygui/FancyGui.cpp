#include "gui/fancygui/FancyGui.h"

#include <algorithm>

#include "gui/fancygui/Button.h"
#include "gui/fancygui/DebugOutput.h"
#include "gui/fancygui/VirtualWnd.h"
#include "gui/PrimaryMonitor.h"
#include "platform/DisplayChangeWatch.h"
#include "platform/ScreenSource.h"
#include "platform/ThreadScreenSource.h"

namespace WTL {
namespace {

constexpr int kHoverTimeMs = 400;
// The bottom strip of the picture that only the expanded look shows, and
// the margin below it.
constexpr int kCutExpanded = 10;
constexpr int kCutCollapsed = 60;
constexpr int kFadeTickMs = 20;

}  // namespace

FancyGui::FancyGui(TimerFactory timers) : timerFactory_(std::move(timers)) {}

FancyGui::~FancyGui() {
  // The derived window is gone already: no hooks from here.
  DestroyPlatformWindow();
  pressed_.reset();
  hovered_.reset();
  children_.clear();
  backBuffer_.reset();
}

plat::ui::WindowId FancyGui::Create(plat::ui::WindowId owner) {
  if (window_) return window_;
  LoadBackground(background_);
  size_ = plat::ui::Size{background_.width, background_.height};
  AdjustSize(size_);
  backBuffer_ = std::make_shared<Bitmap>();
  LoadBackground(*backBuffer_);

  plat::ui::WindowSpec spec;
  spec.className = "WTL::FancyGui";
  spec.owner = owner;
  spec.style = plat::ui::kStylePopup | plat::ui::kStyleLayered | plat::ui::kStyleToolWindow | plat::ui::kStyleTopmost;
  spec.rect = plat::Rect{0, 0, std::max(1, size_.w), std::max(1, size_.h)};
  window_ = plat::ui::Create(spec, this);
  if (!window_) return 0;
  timers_ = timerFactory_ ? timerFactory_(window_) : MakeWindowTimers(window_);
  dpi_ = plat::ui::Dpi();
  PlaceInitially();
  // No one else brings the bar back onto a screen that shrank or lost the
  // monitor it was on: it would stay out of the user's reach.
  displayWatch_ = std::make_unique<plat::ui::DisplayChangeWatch>([this](int, int, int) {
    // The bar hangs from the top of the primary monitor, wherever that lies
    // now: left where it was, it may lie on no monitor at all.
    position_.y = PrimaryMonitorRect().top;
    if (state_ != 0 && !windowHidden_) UpdateLayer();
  });
  CreateWidgets(children_);
  OnWidgetsCreated();
  return window_;
}

void FancyGui::DestroyWindow() {
  if (!window_) return;
  KillTimer(kAutoHideTimer);
  KillTimer(kSlideTimer);
  KillTimer(kFadeTimer);
  KillTimer(kHoverTimer);
  OnDestroyWindow();
  DestroyPlatformWindow();
}

void FancyGui::DestroyPlatformWindow() {
  if (!window_) return;
  const plat::ui::WindowId window = window_;
  window_ = 0;
  displayWatch_.reset();
  plat::ui::Destroy(window);
  timers_.reset();
}

plat::ui::ITextMeasurer& FancyGui::TextMeasurer() {
  if (!measurer_) measurer_ = std::make_shared<plat::ui::PangoTextMeasurer>();
  return *measurer_;
}

void FancyGui::SetTextMeasurer(std::shared_ptr<plat::ui::ITextMeasurer> measurer) { measurer_ = std::move(measurer); }

void FancyGui::SetScreenSource(std::shared_ptr<plat::IScreenSource> screen) { screen_ = std::move(screen); }

plat::IScreenSource* FancyGui::Screen() {
  // The GUI thread's own connection unless a source was set: the bar asks at
  // every move and must not open connections of its own.
  if (!screen_) screen_ = std::make_shared<plat::ui::ThreadScreenSource>();
  return screen_.get();
}

plat::Rect FancyGui::PrimaryMonitorRect() {
  plat::IScreenSource* screen = Screen();
  return GetPrimaryMonitorRect(*screen);
}

std::optional<std::pair<int, int>> FancyGui::DesktopExtent() {
  plat::IScreenSource* screen = Screen();
  if (!screen) return std::nullopt;
  std::vector<plat::Rect> monitors;
  if (!plat::EnumerateMonitorRects(*screen, monitors) || monitors.empty()) return std::nullopt;
  int left = monitors.front().left;
  int right = monitors.front().right;
  for (const plat::Rect& r : monitors) {
    left = std::min<int>(left, r.left);
    right = std::max<int>(right, r.right);
  }
  return std::make_pair(left, right);
}

void FancyGui::PlaceInitially() {
  // On the primary monitor, wherever it lies on the screen.
  const plat::Rect primary = PrimaryMonitorRect();
  if (alignment_ == 0) {
    position_.x = primary.left + 2;
  } else if (alignment_ == 1) {
    position_.x = primary.left + static_cast<int>(primary.Width()) / 2 - size_.w / 2;
  } else {
    position_.x = primary.right - size_.w - 30;
  }
  position_.y = primary.top;
  plat::ui::Place(window_, plat::Rect{position_.x, position_.y, position_.x + std::max(1, size_.w),
                                      position_.y + std::max(1, size_.h)},
                  plat::ui::ZOrder::Keep);
}

void FancyGui::Clamp() {
  const auto extent = DesktopExtent();
  if (!extent) return;
  const int half = size_.w / 2;
  if (position_.x < extent->first - half) {
    position_.x = extent->first - half;
  } else if (position_.x > extent->second - half) {
    position_.x = extent->second - half;
  }
}

void FancyGui::SetTimer(int id, int periodMs) {
  if (timers_) timers_->Set(id, std::chrono::milliseconds(periodMs));
}

void FancyGui::KillTimer(int id) {
  if (timers_) timers_->Kill(id);
}

void FancyGui::SetState(int state) {
  if (state != state_) {
    state_ = state;
    needsRedraw = true;
  }
  for (const auto& child : children_) child->SelectState(state);
  UpdateAutoHide();
  RedrawIfNeeded();
}

void FancyGui::RedrawIfNeeded() {
  if (needsRedraw) Redraw();
}

void FancyGui::Redraw() {
  if (!window_) return;
  if (state_ == 0) {
    plat::ui::Place(window_, std::nullopt, plat::ui::ZOrder::Topmost, plat::ui::kPlaceHideWindow);
    windowHidden_ = true;
    KillTimer(kFadeTimer);
    KillTimer(kAutoHideTimer);
    KillTimer(kSlideTimer);
    slideProgress_ = 0;
    slideState_ = kShown;
    needsRedraw = false;
    return;
  }
  // A hidden bar takes its place, size, picture and outline before it is
  // shown: shown first, it came up with the size it had before and without
  // an outline, which the server paints black without a compositing
  // manager, before it shrank to its picture (the desktop and any screen
  // share saw a black strip under it).
  const bool show = windowHidden_;
  if (backBuffer_) {
    CopyBitmap(background_, *backBuffer_);
    Canvas canvas{backBuffer_.get(), dpi_, &TextMeasurer()};
    for (const auto& child : children_) {
      if (child->IsShown()) child->Draw(canvas);
    }
    ++compositions_;
    opaque_ = plat::ui::OpaqueRegion(*backBuffer_);
    inputShapeSet_ = false;
    UpdateLayer();
  }
  if (show) {
    plat::ui::Place(window_, std::nullopt, plat::ui::ZOrder::Topmost,
                    plat::ui::kPlaceShowWindow | plat::ui::kPlaceNoActivate);
    windowHidden_ = false;
    if (!backBuffer_) needsRedraw = true;
  }
  if (backBuffer_) needsRedraw = false;
}

void FancyGui::UpdateLayer() {
  if (!window_ || !backBuffer_) return;
  Clamp();
  int offset = 0;
  if (slideState_ == kHidden) {
    offset = slideDistance_;
  } else if (slideState_ == kHiding) {
    offset = slideProgress_;
  } else if (slideState_ == kShowing) {
    offset = slideDistance_ - slideProgress_;
  }
  const bool expanded = IsExpanded();
  if (expanded) SetTimer(kAutoHideTimer, GetExpandedTimeout());
  const int cut = expanded ? kCutExpanded : kCutCollapsed;
  const int visibleHeight = size_.h - cut - offset;
  plat::ui::PresentArgb(window_, *backBuffer_, position_, plat::ui::Size{size_.w, visibleHeight},
                        plat::Point{0, offset});
  ++layerUpdates_;

  // Clicks go through where the shown picture is fully transparent, and
  // nothing of the window shows there: without a compositing manager the
  // server would paint those pixels black.
  plat::ui::Region shape;
  const int rows = std::min(visibleHeight, backBuffer_->height - offset);
  if (rows > 0) {
    for (plat::Rect r : opaque_) {
      r.top = std::max(r.top - offset, 0);
      r.bottom = std::min(r.bottom - offset, rows);
      if (!r.Empty()) shape.push_back(r);
    }
  }
  if (!inputShapeSet_ || shape != inputShape_) {
    // An empty outline would give the window back its whole rectangle.
    if (!shape.empty()) plat::ui::SetShape(window_, shape);
    plat::ui::SetInputShape(window_, shape);
    inputShape_ = std::move(shape);
    inputShapeSet_ = true;
  }
}

void FancyGui::UpdateAutoHide() {
  if (keepVisibleCount < 0) keepVisibleCount = 0;
  if (!mouseInside_ && keepVisibleCount == 0) {
    if (state_ != 0 && slideState_ == kShown) {
      SetTimer(kAutoHideTimer, GetAutoHideDelay());
    } else {
      KillTimer(kAutoHideTimer);
    }
    return;
  }
  if (state_ != 0 && slideState_ != kShown) {
    if (slideState_ != kHiding && slideState_ != kShowing) SetTimer(kSlideTimer, slideStepPeriod_);
    if (slideState_ == kShowing) return;
    if (slideState_ == kHiding) slideProgress_ = slideDistance_ - slideProgress_;
    slideState_ = kShowing;
    return;
  }
  KillTimer(kAutoHideTimer);
}

void FancyGui::StartHide() {
  SetTimer(kSlideTimer, slideStepPeriod_);
  KillTimer(kAutoHideTimer);
  if (slideState_ == kHiding) return;
  if (slideState_ == kShowing) slideProgress_ = slideDistance_ - slideProgress_;
  slideState_ = kHiding;
}

void FancyGui::SlideStep() {
  slideProgress_ += 3;
  if (slideProgress_ >= slideDistance_) {
    slideProgress_ = 0;
    slideState_ = slideState_ == kHiding ? kHidden : kShown;
    KillTimer(kSlideTimer);
    UpdateAutoHide();
  }
  UpdateLayer();
}

void FancyGui::StartAnimation(Button* button) {
  if (animatingButtons_.insert(button).second && animatingButtons_.size() == 1) SetTimer(kFadeTimer, kFadeTickMs);
}

void FancyGui::StopAnimation(Button* button) {
  if (animatingButtons_.erase(button) && animatingButtons_.empty()) KillTimer(kFadeTimer);
}

void FancyGui::OnTimer(int id) {
  switch (id) {
    case kFadeTimer: {
      const std::set<Button*> buttons = animatingButtons_;
      for (Button* button : buttons) {
        if (!button->IsAnimating()) StopAnimation(button);
      }
      break;
    }
    case kAutoHideTimer:
      if (IsExpanded()) SetExpanded(false);
      StartHide();
      break;
    case kSlideTimer:
      SlideStep();
      break;
    case kHoverTimer:
      KillTimer(kHoverTimer);
      hoverArmed_ = false;
      OnMouseHoverMessage();
      break;
    default:
      break;
  }
  RedrawIfNeeded();
}

void FancyGui::TrackMouse() {
  if (trackingMouse_) return;
  // Leaving is always reported by the X server; hovering is timed here.
  trackingMouse_ = true;
  hoverArmed_ = true;
  SetTimer(kHoverTimer, kHoverTimeMs);
  OnMouseEnter();
}

void FancyGui::OnMouseEnter() {
  OutputDebugString("*** Mouse enters window\r\n");
  mouseInside_ = true;
  if (IsExpanded()) SetExpanded(false);
  UpdateAutoHide();
}

void FancyGui::OnMouseLeave() {
  OutputDebugString("*** Mouse leaves window\r\n");
  mouseInside_ = false;
  for (const auto& child : children_) {
    if (child->IsShown()) child->OnMouseLeaveWindow();
  }
  RedrawIfNeeded();
  UpdateAutoHide();
}

void FancyGui::OnMouseMove(plat::Point client, plat::Point cursor) {
  if (dragging_) {
    // The pointer's screen position from the event itself: the window may
    // have moved since the event was made, so its client point would count
    // that move twice.
    const int dx = cursor.x - dragAnchor_.x;
    dragAnchor_ = cursor;
    position_.x += dx;
    Clamp();
    const plat::Rect now = plat::ui::WindowRect(window_);
    plat::ui::Place(window_,
                    plat::Rect{position_.x, position_.y, position_.x + static_cast<int>(now.Width()),
                               position_.y + static_cast<int>(now.Height())},
                    plat::ui::ZOrder::Keep);
    return;
  }
  if (hoverArmed_) SetTimer(kHoverTimer, kHoverTimeMs);
  TrackMouse();
  HitTest(client);
  RedrawIfNeeded();
}

void FancyGui::HitTest(plat::Point client) {
  std::shared_ptr<VirtualWnd> previous = std::move(hovered_);
  hovered_.reset();
  for (const auto& child : children_) {
    const plat::Rect& r = child->rect;
    if (child->IsShown() && client.x >= r.left && client.x < r.right && client.y >= r.top && client.y < r.bottom) {
      hovered_ = child;
      break;
    }
  }
  if (hovered_ != previous) {
    if (previous) previous->OnMouseLeave(hovered_);
    if (hovered_) hovered_->OnMouseEnter();
  }
}

void FancyGui::OnLButtonDown(plat::Point cursor) {
  OutputDebugString("WM_LBUTTONDOWN received\r\n");
  pressed_ = hovered_;
  if (hovered_ && hovered_->IsShown() && hovered_->IsClickable()) {
    hovered_->OnLButtonDown();
  } else {
    // The button's implicit grab keeps the pointer's moves coming to us.
    dragAnchor_ = cursor;
    dragging_ = true;
  }
  RedrawIfNeeded();
}

void FancyGui::OnLButtonUp() {
  OutputDebugString("WM_LBUTTONUP received\r\n");
  if (dragging_) {
    dragging_ = false;
    pressed_.reset();
    return;
  }
  if (pressed_) {
    std::shared_ptr<VirtualWnd> pressed = pressed_;
    if (pressed != hovered_) {
      pressed->OnReleaseOutside();
    } else if (pressed->IsShown()) {
      pressed->OnLButtonUp();
      pressed->OnClick();
    }
  }
  pressed_.reset();
  RedrawIfNeeded();
}

void FancyGui::OnMouseHoverMessage() {
  OutputDebugString("WM_MOUSEHOVER received\r\n");
  if (hovered_) {
    hovered_->OnMouseHover();
    TrackMouse();
  }
}

void FancyGui::OnMouseLeaveMessage() {
  OutputDebugString("WM_MOUSELEAVE received\r\n");
  trackingMouse_ = false;
  hoverArmed_ = false;
  KillTimer(kHoverTimer);
  OnMouseLeave();
}

std::optional<std::intptr_t> FancyGui::OnMessage(plat::ui::WindowId, plat::ui::Message& message) {
  switch (message.id) {
    case plat::ui::kMsgTimer:
      OnTimer(static_cast<int>(message.wparam));
      return std::nullopt;
    case plat::ui::kMsgMouseMove:
      OnMouseMove(plat::ui::UnpackPoint(message.lparam), plat::ui::UnpackPoint(static_cast<std::intptr_t>(message.wparam)));
      return 0;
    case plat::ui::kMsgLButtonDown:
      // A press without a move before it (the window appeared under a
      // resting pointer) still goes to the widget under it.
      if (!dragging_) {
        TrackMouse();
        HitTest(plat::ui::UnpackPoint(message.lparam));
      }
      OnLButtonDown(plat::ui::UnpackPoint(static_cast<std::intptr_t>(message.wparam)));
      return 0;
    case plat::ui::kMsgLButtonUp:
      OnLButtonUp();
      return 0;
    case kMsgMouseHover:
      OnMouseHoverMessage();
      return 0;
    case plat::ui::kMsgMouseLeave:
      OnMouseLeaveMessage();
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace WTL
