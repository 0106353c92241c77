/*
 * Gives a window or an owner-drawn button a picture with a shaped outline. Picture and region are
 * loaded as a pair through a cache shared by all skins, and Attach then puts the skin in front of
 * the window's own handler, which it keeps for passing messages on. A map from window to skin says
 * which skin a window belongs to; a skin drops messages for windows the map doesn't give it. A
 * window skin paints and drags from its messages, while a button skin only follows the pointer
 * there and paints in DrawButton.
 */
#include "gui/Skin.h"

#include <cairo.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "gui/TextBox.h"
#include "gui/fancygui/LoadBitmapFromResource.h"
#include "platform/Canvas.h"
#include "platform/Resources.h"
#include "platform/Shape.h"

namespace sswtl {

namespace ui = plat::ui;

namespace {

constexpr char kSkinError[] = "Unable to retrieve the skin.";

// Button skins load their pair at every draw; the decoded pictures and
// outlines are kept, so a hover change costs a copy, not a PNG decode.
struct Decoded {
  // Both are set or both are null: LoadPair fills them only after picture and region have decoded,
  // so callers test picture alone.
  std::shared_ptr<const ui::Image> picture;
  std::shared_ptr<const ui::Region> region;
};
std::mutex g_cacheMutex;
// Keyed by region id and bitmap id, in that order. Entries stay for the life of the process.
std::map<std::pair<int, int>, Decoded> g_cache;

Decoded LoadPair(int regionId, int bitmapId) {
  const auto key = std::make_pair(regionId, bitmapId);
  {
    // The lock covers the lookup only, so decoding holds nobody up. Two threads that miss the same
    // key both decode; emplace keeps the first pair and the second caller uses its own.
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    auto it = g_cache.find(key);
    if (it != g_cache.end()) return it->second;
  }
  Decoded decoded;
  auto picture = LoadBitmapFromResource(bitmapId, "PNG", 0);
  // A failed load isn't cached, so the next call for the pair tries again.
  if (!picture) return decoded;
  const plat::res::Bytes bytes = plat::res::Get("BINARY", regionId);
  auto region = bytes ? ui::RegionFromData(bytes.data, bytes.size) : std::nullopt;
  if (!region) return decoded;
  decoded.picture = std::shared_ptr<const ui::Image>(std::move(picture));
  decoded.region = std::make_shared<const ui::Region>(std::move(*region));
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cache.emplace(key, decoded);
  return decoded;
}

std::mutex g_propertyMutex;
// Holds plain pointers and owns nothing; the destructor's Detach takes the entry out before the
// skin is gone.
std::unordered_map<ui::WindowId, CSkin*> g_skinProperty;

}  // namespace

CSkin::CSkin(int regionId, int bitmapId) : normal_{regionId, bitmapId} {
  if (!Load(regionId, bitmapId)) throw std::runtime_error(kSkinError);
}

CSkin::CSkin(int normalRegion, int normalBitmap, int hoverRegion, int hoverBitmap, int pressedRegion,
             int pressedBitmap)
    : normal_{normalRegion, normalBitmap},
      hover_{hoverRegion, hoverBitmap},
      pressed_{pressedRegion, pressedBitmap},
      buttonMode_(true) {
  if (!Load(normalRegion, normalBitmap)) throw std::runtime_error(kSkinError);
}

CSkin::~CSkin() { Detach(); }

bool CSkin::Load(int regionId, int bitmapId) {
  Decoded decoded = LoadPair(regionId, bitmapId);
  if (!decoded.picture) return false;
  // The picture is shared with the cache, while the region is copied into the skin.
  picture_ = decoded.picture;
  region_ = *decoded.region;
  width_ = picture_->width;
  height_ = picture_->height;
  return true;
}

bool CSkin::Attach(ui::WindowId window, int controlId) {
  if (attached_) Detach();
  if (!ui::IsWindow(window)) return false;
  {
    // The entry goes in before the handler is swapped, because OnMessage refuses messages for a
    // window not mapped to this skin. It comes out again if the swap fails.
    std::lock_guard<std::mutex> lock(g_propertyMutex);
    g_skinProperty[window] = this;
  }
  previous_ = ui::SetHandler(window, this);
  if (!previous_) {
    std::lock_guard<std::mutex> lock(g_propertyMutex);
    g_skinProperty.erase(window);
    return false;
  }
  window_ = window;
  controlId_ = controlId;
  attached_ = true;
  ui::SetShape(window_, region_);
  Invalidate();
  return true;
}

bool CSkin::Detach() {
  if (attached_) {
    if (dragging_) ui::ReleaseMouse();
    dragging_ = false;
    // A window that is already destroyed has no shape or handler to restore; only the skin's own
    // records are cleared.
    if (ui::IsWindow(window_)) {
      ui::SetShape(window_, {});
      ui::SetHandler(window_, previous_);
    }
    {
      std::lock_guard<std::mutex> lock(g_propertyMutex);
      g_skinProperty.erase(window_);
    }
    attached_ = false;
    // Must come before window_ is zeroed, as the paint message is addressed to it.
    Invalidate();
    window_ = 0;
    previous_ = nullptr;
    hovering_ = false;
  }
  return !attached_;
}

bool CSkin::SetMarked(bool marked) {
  if (!attached_) return false;
  marked_ = marked;
  return true;
}

CSkin* CSkin::FromWindow(ui::WindowId window) {
  std::lock_guard<std::mutex> lock(g_propertyMutex);
  auto it = g_skinProperty.find(window);
  return it == g_skinProperty.end() ? nullptr : it->second;
}

void CSkin::Invalidate() {
  ui::Message paint;
  paint.id = ui::kMsgPaint;
  ui::Post(window_, std::move(paint));
}

std::optional<std::intptr_t> CSkin::PassOn(ui::WindowId window, ui::Message& message) {
  return previous_ ? previous_->OnMessage(window, message) : std::nullopt;
}

std::optional<std::intptr_t> CSkin::OnMessage(ui::WindowId window, ui::Message& message) {
  if (FromWindow(window) != this) return std::nullopt;
  return buttonMode_ ? ButtonMessage(window, message) : WindowMessage(window, message);
}

std::optional<std::intptr_t> CSkin::WindowMessage(ui::WindowId window, ui::Message& m) {
  switch (m.id) {
    case ui::kMsgPaint:
      // The face covers the whole window: the window's own painting
      // would only be drawn over.
      if (picture_) ui::PresentInPlace(window, *picture_);
      return 0;
    case ui::kMsgLButtonDown: {
      // Pressing the face drags the window.
      const ui::Point at = ui::CursorPos();
      // The window manager is asked to move the window first. Only when it can't, and the mouse
      // can be captured, does the skin move the window itself in the mouse-move case.
      if (!ui::BeginMoveDrag(window, at) && ui::CaptureMouse(window)) {
        dragging_ = true;
        dragFrom_ = at;
        dragStart_ = ui::WindowRect(window);
      }
      break;
    }
    case ui::kMsgMouseMove:
      if (dragging_) {
        const ui::Point at = ui::CursorPos();
        // Offsets are taken from where the press began, so rounding or lost moves don't add up: a
        // window at (100, 50) pressed at (120, 60) with the pointer now at (150, 65) goes to (130,
        // 55).
        const int dx = at.x - dragFrom_.x;
        const int dy = at.y - dragFrom_.y;
        ui::Place(window,
                  plat::Rect{dragStart_.left + dx, dragStart_.top + dy, dragStart_.right + dx,
                             dragStart_.bottom + dy},
                  ui::ZOrder::Keep);
        return 0;
      }
      break;
    case ui::kMsgLButtonUp:
      if (dragging_) {
        dragging_ = false;
        ui::ReleaseMouse();
        return 0;
      }
      break;
    default:
      break;
  }
  return PassOn(window, m);
}

std::optional<std::intptr_t> CSkin::ButtonMessage(ui::WindowId window, ui::Message& m) {
  switch (m.id) {
    case ui::kMsgMouseMove:
      cursor_ = ui::UnpackPoint(m.lparam);
      if (!hovering_) {
        hovering_ = true;
        Invalidate();
      }
      break;
    case ui::kMsgMouseLeave:
      hovering_ = false;
      Invalidate();
      return 0;
    default:
      break;
  }
  return PassOn(window, m);
}

void CSkin::DrawButton(DrawItem& item) {
  if (!buttonMode_ || !item.canvas) return;
  const plat::Rect& r = item.rect;
  const bool hot = cursor_.x > r.left && cursor_.x < r.right && cursor_.y > r.top && cursor_.y < r.bottom;
  // Pressed wins over hover, and hover needs both the flag and a last pointer position strictly
  // inside the button.
  const Pair& pair = (item.state & kStateSelected) ? pressed_ : (hovering_ && hot) ? hover_ : normal_;
  Decoded decoded = LoadPair(pair.region, pair.bitmap);
  if (decoded.picture) {
    ui::Image& canvas = *item.canvas;
    const ui::Image& picture = *decoded.picture;
    // Only pixels inside the outline are copied; the rest of the canvas keeps its content. Each
    // band is clipped to canvas and picture: rows 18 to 24 on a canvas 20 high copy rows 18 and
    // 19.
    for (const plat::Rect& band : *decoded.region) {
      const int top = std::max({0, band.top, 0});
      const int bottom = std::min({canvas.height, picture.height, band.bottom});
      const int left = std::max(0, band.left);
      const int right = std::min({canvas.width, picture.width, band.right});
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) canvas.At(x, y) = picture.At(x, y);
      }
    }
    if (!text_.empty()) {
      ui::Canvas paint(canvas);
      if (!measurer_) measurer_ = std::make_shared<ui::PangoTextMeasurer>();
      const ui::Font font{"Ariel", PointsToPixels(10), false};
      DrawTextBox(paint.cr(), text_, font, plat::Rect{0, 2, picture.width, picture.height}, 0xFFFFFFFF,
                  VAlign::Bottom, *measurer_);
    }
  }
  hovering_ = false;
}

}  // namespace sswtl
