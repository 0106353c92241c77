/*
 * Runs a popup menu as a modal loop and returns the chosen item's id, or 0 when it is dismissed.
 * Run opens the outermost level, which grabs pointer and keyboard, then turns the message loop
 * until Finish posts a quit. Each Level hands its window's messages to the one MenuSession, which
 * finds the level meant from screen coordinates. Levels form a stack with the innermost last: keys
 * go to that one, and opening a submenu first closes whatever is deeper. Items are held by
 * pointer, so the vectors must stay unchanged while the menu runs.
 */
#include "platform/Menu.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Canvas.h"
#include "platform/TextLayout.h"
#include "platform/XGui.h"

namespace plat::ui {
namespace {

constexpr int kBorder = 2;
constexpr int kItemHeight = 22;
constexpr int kSeparatorHeight = 9;
constexpr int kGutter = 28;      // check mark or icon
constexpr int kArrowSpace = 24;  // submenu arrow
constexpr int kMinTextWidth = 60;
constexpr int kIconSize = 16;
// A menu whose texts are all short.
constexpr int kNarrowest = kGutter + kMinTextWidth + kArrowSpace + 2 * kBorder;

// The fills carry no alpha byte; the text inks below have 0xFF on top, which DrawItems masks off
// where it passes an ink to Colour.
constexpr std::uint32_t kBackground = 0xF2F2F2;
constexpr std::uint32_t kFrameColour = 0x808080;
constexpr std::uint32_t kSeparatorColour = 0xC8C8C8;
constexpr std::uint32_t kHot = 0x3875D7;
constexpr std::uint32_t kHotGrayed = 0xDADADA;
constexpr std::uint32_t kText = 0xFF1A1A1A;
constexpr std::uint32_t kHotText = 0xFFFFFFFF;
constexpr std::uint32_t kGrayedText = 0xFF8C8C8C;

Font ItemFont(const MenuItem& item) { return Font{"Tahoma", 12, item.isDefault}; }

// An item has one line, but a line or paragraph break starts a new one in
// the text's layout: a title of many lines would be drawn over the items
// around it. Its lines are shown side by side instead.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The \r of a \r\n pair is dropped and its \n gives the blank, so a pair becomes one space,
    // not two.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      out += ' ';
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += ' ';
      // These separators take three bytes in UTF-8: the loop's own step passes the first and this
      // the other two. U+0085 below has two bytes and so skips one.
      i += 2;
    } else if (text.compare(i, 2, "\xC2\x85") == 0) {
      out += ' ';
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

// An item with a submenu is never choosable, so its id is never returned; separators and grayed
// items neither choose nor open.
bool Choosable(const MenuItem& item) { return !item.separator && !item.grayed && item.submenu.empty(); }
bool Opens(const MenuItem& item) { return !item.separator && !item.grayed && !item.submenu.empty(); }

// Guards g_open, the one list that the sessions of all threads share.
std::mutex g_openMutex;
std::vector<WindowId> g_open;

void Publish(WindowId window, bool open) {
  std::lock_guard<std::mutex> lock(g_openMutex);
  if (open) {
    g_open.push_back(window);
  } else {
    g_open.erase(std::remove(g_open.begin(), g_open.end(), window), g_open.end());
  }
}

// The right and bottom edges are outside, so a point on the seam of two rows belongs to the lower
// one alone.
bool Inside(const Rect& r, Point p) { return r.left <= p.x && p.x < r.right && r.top <= p.y && p.y < r.bottom; }

int ItemHeight(const MenuItem& item, IMenuItemPainter* painter) {
  if (painter) return painter->Measure(item).h;
  return item.separator ? kSeparatorHeight : kItemHeight;
}

// The widest item's width, which every column of the level takes.
int ColumnWidth(const std::vector<MenuItem>& items, IMenuItemPainter* painter) {
  // A painter's widths are taken as they are, with no gutter or arrow space added.
  if (painter) {
    int width = 0;
    for (const MenuItem& item : items) width = std::max(width, painter->Measure(item).w);
    return width;
  }
  PangoTextMeasurer measurer;
  int text = kMinTextWidth;
  for (const MenuItem& item : items) {
    if (!item.separator) text = std::max(text, measurer.Measure(OneLine(item.text), ItemFont(item)).w);
  }
  return kGutter + text + kArrowSpace;
}

// One rectangle per item, in the items' order and in window coordinates, so an index into rects is
// also an index into the items. The size includes the border on all sides.
struct Layout {
  std::vector<Rect> rects;
  Size size;
};

// Items top to bottom; one that would pass maxHeight (0: no bound) starts
// the next column to the right (a column holds at least one item).
// maxWidth (0: none) narrows the columns, down to the narrowest menu's.
Layout LayOut(const std::vector<MenuItem>& items, IMenuItemPainter* painter, int maxHeight, int maxWidth) {
  Layout layout;
  const int bottom = maxHeight > 0 ? maxHeight - kBorder : std::numeric_limits<int>::max();
  std::vector<int> columnOf;
  columnOf.reserve(items.size());
  int column = 0, y = kBorder, tallest = 0;
  for (const MenuItem& item : items) {
    const int h = ItemHeight(item, painter);
    // With maxHeight 100 the bound is 98: rows of 22 starting at 2 end at 24, 46, 68 and 90, and
    // the fifth, which would end at 112, starts the next column. The test of y against kBorder
    // keeps an item taller than the bound from leaving an empty column before it.
    if (y > kBorder && y + h > bottom) {
      ++column;
      y = kBorder;
    }
    // Left and right are filled in below, once the number of columns and their width are known.
    layout.rects.push_back(Rect{0, y, 0, y + h});
    columnOf.push_back(column);
    y += h;
    tallest = std::max(tallest, y);
  }
  const int columns = column + 1;
  int width = ColumnWidth(items, painter);
  // With maxWidth 800 and two columns each gets at most (800 - 4) / 2 = 398. The floor is 116 - 4
  // = 112, and it wins over maxWidth, so many columns may still come out wider than asked.
  if (maxWidth > 0) width = std::max(kNarrowest - 2 * kBorder, std::min(width, (maxWidth - 2 * kBorder) / columns));
  for (std::size_t i = 0; i < layout.rects.size(); ++i) {
    layout.rects[i].left = kBorder + columnOf[i] * width;
    layout.rects[i].right = layout.rects[i].left + width;
  }
  // The deepest column's end already counts the top border, so only the bottom one is added. An
  // empty list gives a height of 4.
  layout.size = Size{columns * width + 2 * kBorder, (items.empty() ? kBorder : tallest) + kBorder};
  return layout;
}

class MenuSession;

// One open level: its window hands what happens to the session.
class Level : public WindowHandler {
 public:
  // The depth is the level's index in the session's stack and stays right because levels come and
  // go only at the end.
  Level(MenuSession& session, std::size_t depth) : session_(session), depth_(depth) {}
  std::optional<std::intptr_t> OnMessage(WindowId window, Message& m) override;

  // Points at the caller's vector or at the submenu inside a parent's item; Hover compares this
  // address to tell which submenu is open.
  const std::vector<MenuItem>* items = nullptr;
  std::vector<Rect> rects;
  Rect screen;  // the window on the screen
  WindowId window = 0;
  // The highlighted item's index, -1 for none; SetHot keeps it off separators.
  int hot = -1;
  bool leftward = false;  // opened to the left of its parent

 private:
  MenuSession& session_;
  std::size_t depth_;
};

// One menu from its opening to its result. The levels keep a reference to the session, so it must
// not move while they are open.
class MenuSession {
 public:
  MenuSession(WindowId owner, IMenuItemPainter* painter) : owner_(owner), painter_(painter) {}

  int Run(const std::vector<MenuItem>& items, Point at) {
    if (items.empty() || !Open(items, at, std::nullopt)) return 0;
    const int code = RunLoop();
    // Input is given back while the outermost window, on which it was grabbed, still exists.
    Ungrab();
    CloseFrom(0);
    // Only Finish sets done_, which tells the menu's own quit from one posted elsewhere.
    if (!done_) {
      // Not ours: the quit belongs to the loop around the menu.
      PostQuit(code);
      return 0;
    }
    return result_;
  }

  void OnPointer(std::size_t depth, std::uint32_t id, Point local) {
    if (depth >= levels_.size()) return;
    // Local coordinates are those of the window that got the event, under the grab the outermost.
    // With that window at 300,200 a local 150,40 is 450,240 on the screen, which may lie over a
    // submenu.
    const Point p{levels_[depth]->screen.left + local.x, levels_[depth]->screen.top + local.y};
    int index = -1;
    const std::size_t at = LevelAt(p, index);
    switch (id) {
      case kMsgMouseMove:
        // Outside every level the highlight and the open submenus stay as they are.
        if (at == kNone) return;
        engaged_ = true;
        Hover(at, index);
        break;
      case kMsgLButtonDown:
      case kMsgRButtonDown:
        if (at == kNone) {
          Finish(0);
        } else {
          engaged_ = true;
        }
        break;
      case kMsgLButtonUp:
        // Without engaged_, the release of the very click that opened the menu would choose
        // whatever item appeared under the pointer. A release over a grayed item, a separator or a
        // submenu's title leaves the menu open.
        if (at != kNone && engaged_ && index >= 0 && Choosable((*levels_[at]->items)[index])) {
          Finish((*levels_[at]->items)[index].id);
        }
        break;
      default:
        break;
    }
  }

  void OnKey(std::uintptr_t key) {
    if (levels_.empty()) return;
    const std::size_t depth = levels_.size() - 1;
    // The reference survives OpenSubmenu, since levels_ holds pointers and only deeper levels are
    // closed there.
    Level& level = *levels_[depth];
    const auto& items = *level.items;
    switch (key) {
      case XK_Down:
      case XK_Up: {
        const int step = key == XK_Down ? 1 : -1;
        const int n = static_cast<int>(items.size());
        int i = level.hot;
        for (int tries = 0; tries < n; ++tries) {
          // With no highlight, Down begins at the first item and Up at the last. Otherwise the
          // step wraps: of 5 items, Down from 4 gives (4 + 1 + 5) % 5 = 0 and Up from 0 gives 4.
          // Grayed items are stopped at, separators passed over; the count of tries ends the
          // search in a menu of separators alone.
          i = i < 0 ? (step > 0 ? 0 : n - 1) : (i + step + n) % n;
          if (!items[i].separator) break;
        }
        SetHot(depth, i);
        break;
      }
      case XK_Right:
        if (level.hot >= 0 && Opens(items[level.hot])) OpenSubmenu(depth, level.hot, true);
        break;
      case XK_Left:
        if (depth > 0) CloseFrom(depth);
        break;
      case kKeyEscape:
        if (depth > 0) {
          CloseFrom(depth);
        } else {
          Finish(0);
        }
        break;
      case kKeyReturn:
        if (level.hot < 0) break;
        if (Opens(items[level.hot])) {
          OpenSubmenu(depth, level.hot, true);
        } else if (Choosable(items[level.hot])) {
          Finish(items[level.hot].id);
        }
        break;
      default:
        break;
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The innermost level under the point, and the item there (-1: none).
  std::size_t LevelAt(Point p, int& index) const {
    // Searched from the innermost, which wins where windows overlap. When no level is hit, index
    // is left as the caller set it.
    for (std::size_t d = levels_.size(); d-- > 0;) {
      if (!Inside(levels_[d]->screen, p)) continue;
      const Point local{p.x - levels_[d]->screen.left, p.y - levels_[d]->screen.top};
      index = -1;
      for (std::size_t i = 0; i < levels_[d]->rects.size(); ++i) {
        if (Inside(levels_[d]->rects[i], local)) index = static_cast<int>(i);
      }
      return d;
    }
    return kNone;
  }

  void Hover(std::size_t depth, int index) {
    SetHot(depth, index);
    // On the border no item is lit, yet deeper levels stay open, so the pointer can cross it into
    // a submenu.
    if (index < 0) return;
    const MenuItem& item = (*levels_[depth]->items)[index];
    if (Opens(item)) {
      // The submenu of this very item is open already; opening it again at each motion would lose
      // its highlight and its own submenus.
      if (levels_.size() > depth + 1 && levels_[depth + 1]->items == &item.submenu) return;
      OpenSubmenu(depth, index, false);
    } else {
      CloseFrom(depth + 1);
    }
  }

  void SetHot(std::size_t depth, int index) {
    Level& level = *levels_[depth];
    if (level.items && index >= 0 && (*level.items)[index].separator) index = -1;
    // Pointer motion within one item comes here again and again; the level is redrawn only when
    // the highlight changes.
    if (level.hot == index) return;
    level.hot = index;
    Draw(level);
  }

  void OpenSubmenu(std::size_t depth, int index, bool fromKeyboard) {
    CloseFrom(depth + 1);
    const Level& parent = *levels_[depth];
    const MenuItem& item = (*parent.items)[index];
    const Rect& row = parent.rects[index];
    // Taking off the border puts the submenu's first row level with its parent row: with the
    // parent at 100 and the row at 24 the window starts at 122, and its first row at 124.
    if (!Open(item.submenu, Point{parent.screen.right, parent.screen.top + row.top - kBorder},
              Beside{parent.screen, parent.leftward})) {
      return;
    }
    // The new level is now the innermost, so this Down lights its first item that is no separator.
    // Opened by the pointer, it starts with none lit.
    if (fromKeyboard) OnKey(XK_Down);
  }

  struct Beside {
    Rect parent;
    bool leftward = false;  // the parent itself went to the left of its own
  };

  // A new innermost level. A submenu goes beside its parent on the side
  // the parent went (right at first) and to the other side when it does
  // not fit there, so that no level ever covers the one it came from; when
  // neither side fits it takes the roomier one.
  bool Open(const std::vector<MenuItem>& items, Point at, std::optional<Beside> beside) {
    const Rect area = MonitorAt(at).rect;
    // A level taller than its monitor goes on in further columns: all its
    // items stay on the screen, however many windows the user has open.
    const int maxHeight = static_cast<int>(area.Height());
    // A level too wide for its room (a long window title, a narrow monitor)
    // is narrowed and its long texts cut with "...": it stays on the
    // monitor, beside its parent unless the roomier side is too narrow for
    // any menu.
    int room = 0;
    // An owner-drawn menu keeps the room at 0, no bound, as its painter alone decides the width.
    if (!painter_) {
      room = static_cast<int>(area.Width());
      if (beside) {
        // On a monitor from 0 to 1920, a parent from 300 to 1500 leaves 300 on the left and 420 on
        // the right, so the submenu may be 420 wide.
        const int side = std::max(beside->parent.left - area.left, area.right - beside->parent.right);
        if (side >= kNarrowest) room = side;
      }
    }
    const Layout layout = LayOut(items, painter_, maxHeight, room);
    const Size size = layout.size;
    bool leftward = false;
    if (beside) {
      const int right = beside->parent.right;
      const int left = beside->parent.left - size.w;
      const bool rightFits = right + size.w <= area.right;
      const bool leftFits = left >= area.left;
      if (beside->leftward) {
        leftward = leftFits || (!rightFits && beside->parent.left - area.left > area.right - beside->parent.right);
      } else {
        // With a parent from 1500 to 1800 on a monitor ending at 1920, a submenu of 250 would
        // reach 2050; it fits at 1250, so it goes left, and its own submenus then try the left
        // first.
        leftward = !rightFits && (leftFits || beside->parent.left - area.left > area.right - beside->parent.right);
      }
      at.x = leftward ? left : right;
      if (at.x + size.w > area.right) at.x = area.right - size.w;
    } else if (at.x + size.w > area.right) {
      // The outermost menu flips to the other side of the point instead of sliding under it.
      at.x -= size.w;
    }
    if (at.y + size.h > area.bottom) at.y = area.bottom - size.h;
    // These bounds come last, so a menu too large for the monitor keeps its top left corner on it.
    at.x = std::max(area.left, at.x);
    at.y = std::max(area.top, at.y);

    // The current stack size is the index the level gets when it is pushed below.
    auto level = std::make_unique<Level>(*this, levels_.size());
    level->items = &items;
    level->rects = layout.rects;
    level->screen = Rect{at.x, at.y, at.x + size.w, at.y + size.h};
    level->leftward = leftward;
    WindowSpec spec;
    spec.className = "Norv menu";
    spec.rect = level->screen;
    spec.owner = owner_;
    spec.style = kStylePopup | kStyleTopmost;
    level->window = Create(spec, level.get());
    // Nothing has been published or pushed yet, so a failed window leaves the session as it was.
    if (!level->window) return false;
    Draw(*level);
    Show(level->window, ShowCmd::ShowNoActivate);
    if (Display* display = ThreadDisplay()) XSync(display, False);
    // Grabbed after Show, because X refuses a grab on a window that is not viewable. Deeper levels
    // need none of their own, as the outermost gets their events too.
    if (levels_.empty()) Grab(level->window);
    // Listed once it takes input.
    Publish(level->window, true);
    levels_.push_back(std::move(level));
    return true;
  }

  // Closes the levels from depth on, innermost first; a depth past the end closes nothing. Each
  // window leaves the published list before it is destroyed, and is destroyed before its Level,
  // the handler it reports to, goes.
  void CloseFrom(std::size_t depth) {
    while (levels_.size() > depth) {
      Publish(levels_.back()->window, false);
      Destroy(levels_.back()->window);
      levels_.pop_back();
    }
  }

  void Grab(WindowId outermost) {
    Display* display = ThreadDisplay();
    if (!display) return;
    const Window window = static_cast<Window>(outermost);
    // Every pointer and key event comes to the outermost level, in its
    // coordinates; the session finds the level it is over.
    grabbedPointer_ = XGrabPointer(display, window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                   GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    // A refused grab does not stop the menu; the two flags let Ungrab release just what was
    // obtained.
    grabbedKeyboard_ = XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    XSync(display, False);
  }

  void Ungrab() {
    Display* display = ThreadDisplay();
    if (!display) return;
    if (grabbedPointer_) XUngrabPointer(display, CurrentTime);
    if (grabbedKeyboard_) XUngrabKeyboard(display, CurrentTime);
    // Sent at once, so that other programs need not wait for input until this connection next
    // writes.
    XFlush(display);
  }

  void Finish(int result) {
    // The first result stands: events handled before the loop ends can neither change it nor post
    // a second quit.
    if (done_) return;
    done_ = true;
    result_ = result;
    PostQuit(result);
  }

  // Paints the whole level into a fresh image and presents it, so a change of highlight needs no
  // erasing.
  void Draw(const Level& level) {
    const Size size{static_cast<int>(level.screen.Width()), static_cast<int>(level.screen.Height())};
    Image image(size.w, size.h);
    {
      // The inner scope ends the canvas before a painter or PresentInPlace uses the same image.
      Canvas canvas(image);
      canvas.Fill(0, 0, size.w, size.h, kBackground);
      canvas.Frame(0, 0, size.w, size.h, kFrameColour);
      if (!painter_) DrawItems(canvas, level);
    }
    if (painter_) {
      for (std::size_t i = 0; i < level.rects.size(); ++i) {
        // The painter draws over the background and frame, in window coordinates.
        painter_->Draw((*level.items)[i], level.rects[i], static_cast<int>(i) == level.hot, image);
      }
    }
    PresentInPlace(level.window, image);
  }

  static void DrawItems(Canvas& canvas, const Level& level) {
    PangoTextMeasurer measurer;
    for (std::size_t i = 0; i < level.rects.size(); ++i) {
      const MenuItem& item = (*level.items)[i];
      const Rect& r = level.rects[i];
      if (item.separator) {
        // The line starts 24 pixels into the row, and ends 4 before its right edge.
        canvas.Fill(r.left + kGutter - 4, r.top + r.Height() / 2, r.Width() - kGutter, 1, kSeparatorColour);
        continue;
      }
      const bool hot = static_cast<int>(i) == level.hot;
      if (hot) canvas.Fill(r.left, r.top, r.Width(), r.Height(), item.grayed ? kHotGrayed : kHot);
      // Grayed wins over hot: such an item gets the pale bar under the pointer but keeps its gray
      // text.
      const std::uint32_t ink = item.grayed ? kGrayedText : (hot ? kHotText : kText);
      cairo_t* cr = canvas.cr();
      const double mid = r.top + r.Height() / 2.0;
      if (item.icon) {
        canvas.Picture(*item.icon, r.left + (kGutter - kIconSize) / 2, mid - kIconSize / 2.0, kIconSize, kIconSize);
      }
      if (item.checked) {
        canvas.Colour(ink & 0xFFFFFF);
        cairo_set_line_width(cr, 2);
        // Alone, the mark spans 8 to 18 pixels from the left; beside an icon, which covers 6 to
        // 22, it shifts to 17 to 27 and overlaps only the icon's edge.
        const double x = r.left + (item.icon ? kGutter - 11 : 8);
        cairo_move_to(cr, x, mid);
        cairo_line_to(cr, x + 3, mid + 4);
        cairo_line_to(cr, x + 10, mid - 5);
        cairo_stroke(cr);
      }
      const Font font = ItemFont(item);
      const std::string line = OneLine(item.text);
      const Size text = measurer.Measure(line, font);
      // The same gutter and arrow space that ColumnWidth added, with the text measured in the same
      // way, so only a narrowed column has its texts cut.
      const int room = static_cast<int>(r.Width()) - kGutter - kArrowSpace;
      const std::string shown = text.w > room ? CutToWidth(line, room, font, measurer, true) : line;
      DrawText(cr, shown, font, r.left + kGutter, r.top + (r.Height() - text.h) / 2, ink);
      if (!item.submenu.empty()) {
        canvas.Colour(ink & 0xFFFFFF);
        const double x = r.right - kArrowSpace / 2.0 - 2;
        cairo_move_to(cr, x, mid - 4);
        cairo_line_to(cr, x + 4, mid);
        cairo_line_to(cr, x, mid + 4);
        cairo_close_path(cr);
        cairo_fill(cr);
      }
    }
  }

  const WindowId owner_;
  // Null means the standard look with gutter, marks and arrows.
  IMenuItemPainter* const painter_;
  // Held by pointer, since each window keeps its Level's address as handler while the vector
  // grows.
  std::vector<std::unique_ptr<Level>> levels_;
  bool engaged_ = false;  // the pointer moved over or pressed in the menu
  bool done_ = false;
  int result_ = 0;
  bool grabbedPointer_ = false;
  bool grabbedKeyboard_ = false;
};

std::optional<std::intptr_t> Level::OnMessage(WindowId, Message& m) {
  switch (m.id) {
    case kMsgMouseMove:
    case kMsgLButtonDown:
    case kMsgLButtonUp:
    case kMsgRButtonDown:
      session_.OnPointer(depth_, m.id, UnpackPoint(m.lparam));
      return 0;
    case kMsgKeyDown:
      session_.OnKey(m.wparam);
      return 0;
    default:
      // Anything the menu has no use for is left unanswered, not reported as handled.
      return std::nullopt;
  }
}

}  // namespace

// No width bound is given, so these are the natural widths; a text menu on the screen may be
// narrower when its monitor lacks the room.
std::vector<Rect> MenuItemRects(const std::vector<MenuItem>& items, IMenuItemPainter* painter, int maxHeight) {
  return LayOut(items, painter, maxHeight, 0).rects;
}

Size MenuSize(const std::vector<MenuItem>& items, IMenuItemPainter* painter, int maxHeight) {
  return LayOut(items, painter, maxHeight, 0).size;
}

// Blocks in a message loop of its own until the menu is closed. As 0 also means dismissed, a
// choosable item needs another id to be told apart.
int TrackPopupMenu(const std::vector<MenuItem>& items, Point at, WindowId owner) {
  MenuSession session(owner, nullptr);
  return session.Run(items, at);
}

int TrackOwnerDrawnPopupMenu(const std::vector<MenuItem>& items, Point at, WindowId owner,
                             IMenuItemPainter& painter) {
  MenuSession session(owner, &painter);
  return session.Run(items, at);
}

MenuItem Item(int id, std::string text) {
  MenuItem item;
  item.id = id;
  item.text = std::move(text);
  return item;
}

MenuItem Separator() {
  MenuItem item;
  item.separator = true;
  return item;
}

// No id is set, as choosing the item opens its submenu and returns nothing.
MenuItem Submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem item;
  item.text = std::move(text);
  item.submenu = std::move(items);
  return item;
}

std::vector<WindowId> OpenMenuWindows() {
  std::lock_guard<std::mutex> lock(g_openMutex);
  // A copy made under the lock; a window in it may be closed as soon as the lock is released.
  return g_open;
}

}  // namespace plat::ui
