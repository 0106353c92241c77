/*
 * Lays out, draws and runs the pop-up list. Create measures the items, fits them to the monitor in
 * columns, makes the window and paints it, so the items have to be added before that. Paint
 * records where each row lies, and the mouse handling searches those rectangles to find the row to
 * highlight or select. Closing takes two steps: Close hides the window and posts a message, and
 * handling that message destroys the window and gives back the host's keepVisibleCount.
 */
#include "gui/fancygui/DropDownList.h"

#include <cairo.h>

#include <algorithm>
#include <string>

#include "gui/fancygui/DebugOutput.h"

namespace WTL {
namespace {

constexpr int kRowPadding = 9;  // above each row's text and below the last row

void SetColor(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

}  // namespace

FancyGui::DropdownButton::DropDownList::DropDownList(DropdownButton* owner_, int checkPictureId_, int minimumWidth_)
    : owner(owner_), checkPictureId(checkPictureId_), minimumWidth(minimumWidth_) {}

FancyGui::DropdownButton::DropDownList::~DropDownList() { DestroyWindow(true); }

void FancyGui::DropdownButton::DropDownList::AddItem(int key, std::shared_ptr<Item> item) {
  items[key] = std::move(item);
}

bool FancyGui::DropdownButton::DropDownList::IsAlive() const { return window_ != 0 && plat::ui::IsWindow(window_); }

bool FancyGui::DropdownButton::DropDownList::Create(plat::ui::WindowId ownerWindow, plat::Point topLeft) {
  if (window_) return false;
  const int dpi = owner && owner->owner ? owner->owner->GetDpi() : 96;
  // The font and the check picture have to be ready before Measure, which derives the row height
  // and the width from both.
  font.pixelSize = PointSizeToPixels(90, dpi);
  if (checkPictureId != 0) checkPicture = LoadBitmapFromResource(checkPictureId, "PNG", 0);
  Measure();
  topLeft = Arrange(topLeft);
  plat::ui::WindowSpec spec;
  spec.className = "WTL::FancyGui::DropdownButton::DropDownList";
  spec.owner = ownerWindow;
  spec.style = plat::ui::kStylePopup | plat::ui::kStyleTopmost;
  spec.rect = plat::Rect{topLeft.x, topLeft.y, topLeft.x + width, topLeft.y + height};
  window_ = plat::ui::Create(spec, this);
  if (!window_) return false;
  // Painting before Show gives the window its picture and the items their rectangles before the
  // first mouse message.
  Paint();
  return true;
}

void FancyGui::DropdownButton::DropDownList::Show() {
  if (window_) plat::ui::Show(window_, plat::ui::ShowCmd::ShowNoActivate);
}

// Sizes the list as one column; Arrange then replaces width and height. With itemHeight 16 a row
// takes 25 pixels, so three items give 3 * 25 + 9 = 84.
void FancyGui::DropdownButton::DropDownList::Measure() {
  plat::ui::PangoTextMeasurer pango;
  plat::ui::ITextMeasurer& measurer = owner && owner->owner ? owner->owner->TextMeasurer() : pango;
  int widest = 0;
  itemHeight = GetBitmapHeight(checkPicture.get());
  for (const auto& entry : items) {
    const plat::ui::Size size = measurer.Measure(entry.second->GetText(), font);
    widest = std::max(widest, size.w);
    itemHeight = std::max(itemHeight, size.h);
  }
  width = std::max(widest + GetBitmapWidth(checkPicture.get()) + 8, minimumWidth);
  height = static_cast<int>(items.size()) * (itemHeight + kRowPadding) + kRowPadding;
}

// Splits the rows into columns by the space below topLeft. With 25-pixel rows, a monitor bottom of
// 1080 and a top of 60, fit is (1080 - 60 - 9) / 25 = 40; 90 items then need (90 + 39) / 40 = 3
// columns, and the height is 40 * 25 + 9 = 1009.
plat::Point FancyGui::DropdownButton::DropDownList::Arrange(plat::Point topLeft) {
  const plat::Rect monitor = plat::ui::MonitorAt(topLeft).rect;
  const int count = static_cast<int>(items.size());
  const int rowHeight = itemHeight + kRowPadding;
  // At least one row, even when the list opens at the monitor's bottom edge: fit is a divisor
  // below.
  const int fit = std::max(1, (static_cast<int>(monitor.bottom) - topLeft.y - kRowPadding) / rowHeight);
  rowsPerColumn_ = std::min(count, fit);
  // An empty list counts as one column, because room is divided by columns.
  const int columns = count == 0 ? 1 : (count + fit - 1) / fit;
  height = rowsPerColumn_ * rowHeight + kRowPadding;
  // A name wider than the monitor would carry the list, and with it every
  // row's check picture, past the monitor's right edge.
  const int checkRoom = GetBitmapWidth(checkPicture.get()) + 8;
  const int room = static_cast<int>(monitor.right) - topLeft.x;
  // Each column gets at most its share of the room on the right, but no less than minimumWidth or
  // the check picture's room. A measured width of 300 with room 600 and three columns becomes 200.
  columnWidth_ = std::max(std::min(width, room / columns), std::max(minimumWidth, checkRoom));
  const int monitorWidth = static_cast<int>(monitor.Width());
  // Here the columns would not fit even across the whole monitor, so minimumWidth gives way: 12
  // columns of 200 on a 1920-pixel monitor shrink to 160 each.
  if (columns > 1 && columns * columnWidth_ > monitorWidth) {
    columnWidth_ = std::max(checkRoom, monitorWidth / columns);
  }
  width = columns * columnWidth_;
  // Only a list of several columns moves left; a single column keeps its place under the button.
  if (columns > 1 && width > room) {
    topLeft.x = std::max(static_cast<int>(monitor.left), static_cast<int>(monitor.right) - width);
  }
  return topLeft;
}

void FancyGui::DropdownButton::DropDownList::Paint() {
  if (!window_ || width <= 0 || height <= 0) return;
  picture_ = Bitmap(width, height);
  // Cairo draws straight into picture_'s pixels, so the surface has to be gone before picture_ is
  // replaced.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(picture_.pixels.data()), CAIRO_FORMAT_ARGB32,
                                          width, height, width * 4);
  cairo_t* cr = cairo_create(surface);
  SetColor(cr, backgroundColor);
  cairo_paint(cr);
  plat::ui::PangoTextMeasurer pango;
  plat::ui::ITextMeasurer& measurer = owner && owner->owner ? owner->owner->TextMeasurer() : pango;
  const int textRoom = columnWidth_ - GetBitmapWidth(checkPicture.get()) - 8;
  const int rowHeight = itemHeight + kRowPadding;
  int index = 0;
  for (const auto& entry : items) {
    Item& item = *entry.second;
    // Items run down a column before the next one starts. With 40 rows per column and a column
    // width of 200, index 45 lands in row 5 at left 45 / 40 * 200 = 200; the integer division has
    // to come first.
    const int row = index % rowsPerColumn_;
    const int left = index / rowsPerColumn_ * columnWidth_;
    const int y = row * rowHeight;
    ++index;
    // The rectangle includes the padding above the text, so neighbouring rows touch and the mouse
    // finds no gap between them. The strip below the last row belongs to no item.
    item.rect = plat::Rect{left, y, left + columnWidth_, y + rowHeight};
    std::uint32_t color = item.IsMarked() ? markedColor : textColor;
    if (entry.second == currentItem) {
      SetColor(cr, highlightColor);
      cairo_rectangle(cr, left, y + kRowPadding, columnWidth_, itemHeight);
      cairo_fill(cr);
      color = highlightTextColor;
    }
    if (row != 0) {
      SetColor(cr, separatorColor);
      cairo_rectangle(cr, left, y + 4, columnWidth_, 1);
      cairo_fill(cr);
    }
    // BlendBitmap writes the pixels behind cairo's back: pending drawing must be flushed before
    // it, and the surface marked dirty after it.
    cairo_surface_flush(surface);
    if (item.IsChecked() && checkPicture) {
      BlendBitmap(picture_, *checkPicture, left + columnWidth_ - checkPicture->width, y + kRowPadding, 255);
      cairo_surface_mark_dirty(surface);
    }
    std::string text = item.GetText();
    // Only a list held to the monitor's width has texts wider than their room.
    if (measurer.Measure(text, font).w > textRoom) {
      text = plat::ui::CutToWidth(text, std::max(0, textRoom), font, measurer, true);
    }
    plat::ui::DrawText(cr, text, font, left + 4, y + kRowPadding, 0xFF000000 | color);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  plat::ui::PresentInPlace(window_, picture_);
}

// Repaints only when the mouse reaches a different row, not at every move.
void FancyGui::DropdownButton::DropDownList::OnMouseMove(plat::Point client) {
  std::shared_ptr<Item> found;
  int foundKey = 0;
  for (const auto& entry : items) {
    const plat::Rect& r = entry.second->rect;
    if (client.x >= r.left && client.x < r.right && client.y >= r.top && client.y < r.bottom) {
      found = entry.second;
      foundKey = entry.first;
      break;
    }
  }
  if (found) {
    if (found != currentItem) {
      currentItem = found;
      currentKey = foundKey;
      Paint();
      OutputDebugString("DropDownList Changing item\r\n");
    }
  } else {
    // The highlight stays on screen until the next paint.
    currentItem.reset();
  }
  // Set even when no row was hit. From now on the list's own leave message closes it, and the
  // button's OnMouseLeave no longer does.
  tracking = true;
}

void FancyGui::DropdownButton::DropDownList::Close(Closing how) {
  if (!window_ || closing_ != Closing::None) return;
  // Set before hiding, so that a further Close does nothing and OnMessage ignores moves and
  // presses while the close message is queued. It is not set back: a list object serves one
  // opening.
  closing_ = how;
  plat::ui::Show(window_, plat::ui::ShowCmd::Hide);
  plat::ui::Message close;
  close.id = plat::ui::kMsgClose;
  plat::ui::Post(window_, std::move(close));
}

void FancyGui::DropdownButton::DropDownList::DestroyWindow(bool fromDestructor) {
  if (!window_) return;
  const plat::ui::WindowId window = window_;
  // Cleared before Destroy, so a nested call returns early and the host's count drops only once
  // per window.
  window_ = 0;
  plat::ui::Destroy(window);
  FancyGui* host = owner ? owner->owner : nullptr;
  if (!host) return;
  // Pairs with the increment in ShowList; code that calls Create directly has to raise the count
  // itself.
  host->keepVisibleCount -= 1;
  // A list dying with its button (the bar going away) leaves the timers be.
  if (!fromDestructor) host->UpdateAutoHide();
}

std::optional<std::intptr_t> FancyGui::DropdownButton::DropDownList::OnMessage(plat::ui::WindowId,
                                                                              plat::ui::Message& message) {
  switch (message.id) {
    case plat::ui::kMsgPaint:
      Paint();
      return 0;
    case plat::ui::kMsgMouseMove:
      if (closing_ == Closing::None) OnMouseMove(plat::ui::UnpackPoint(message.lparam));
      return 0;
    case plat::ui::kMsgLButtonDown:
      if (closing_ != Closing::None) return 0;
      // Looks up the row again at the press point, since a press may come without a move before
      // it. Outside the rows this clears currentItem, and the press does nothing.
      OnMouseMove(plat::ui::UnpackPoint(message.lparam));
      if (currentItem && owner) {
        // The button may open a new list from here; this one lives on
        // until its window is gone.
        const std::shared_ptr<DropDownList> keep = owner->list.get() == this ? owner->list : nullptr;
        std::shared_ptr<Item> item = currentItem;
        owner->OnItemSelected(item, currentKey);
        Close(Closing::Fade);
      }
      return 0;
    case plat::ui::kMsgLButtonUp:
      return 0;
    case plat::ui::kMsgMouseLeave:
      // A leave that arrives before any move or press reached the list does not close it.
      if (tracking) Close(Closing::Slide);
      return 0;
    case plat::ui::kMsgClose:
      DestroyWindow(false);
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace WTL
