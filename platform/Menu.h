#pragma once
// Popup menus: an unmanaged window per open level, drawn by the layer, with
// the pointer and keyboard held while the menu is open so that a click
// anywhere else dismisses it. Runs on a GUI thread of this layer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/Window.h"

namespace plat::ui {

struct MenuItem {
  int id = 0;
  std::string text;  // UTF-8
  bool checked = false;
  bool isDefault = false;  // drawn bold
  bool grayed = false;     // shown, but can't be chosen or opened
  bool separator = false;
  std::optional<Image> icon;  // premultiplied; drawn 16 x 16 before the text
  std::vector<MenuItem> submenu;
  std::uintptr_t data = 0;
};

// Builders of item lists: an item that can be chosen, a separator, and an
// item that opens the given items (it can't be chosen itself).
MenuItem Item(int id, std::string text);
MenuItem Separator();
MenuItem Submenu(std::string text, std::vector<MenuItem> items);

// Draws the items of an owner-drawn menu in the layer's place: each item's
// size and face. Called on the menu's thread while it is open.
class IMenuItemPainter {
 public:
  virtual ~IMenuItemPainter() = default;
  virtual Size Measure(const MenuItem& item) = 0;
  // Paints the item over image (premultiplied) at rect; hot: the item
  // under the pointer or the keyboard.
  virtual void Draw(const MenuItem& item, const Rect& rect, bool hot, Image& image) = 0;
};

// Shows the menu with its top-left at the screen point (moved to stay on
// that point's monitor) and runs a nested loop until the user chooses or dismisses.
// The chosen item's id; 0 when dismissed (Esc, a click elsewhere) or when
// no menu can be shown. Pointer: the left button's release over an item
// chooses it, hovering an item with a submenu opens that. Keyboard: Up and
// Down move, Right or Return opens a submenu, Left or Esc closes one,
// Return chooses. Only items without a submenu that are neither grayed nor
// separators can be chosen. A quit meant for an outer loop closes the menu
// and is passed on. The menu's windows are transient for owner (0: none).
int TrackPopupMenu(const std::vector<MenuItem>& items, Point at, WindowId owner);
// The same with owner-drawn items: the painter measures and draws every
// item of every level; the layer draws only the frame around them.
int TrackOwnerDrawnPopupMenu(const std::vector<MenuItem>& items, Point at, WindowId owner,
                             IMenuItemPainter& painter);

// Where the items lie in their menu's window, in item order, and the
// window's size. Items that would pass maxHeight (0: no bound) go on in
// further columns to the right; an open menu is bound by its monitor's
// height.
std::vector<Rect> MenuItemRects(const std::vector<MenuItem>& items, IMenuItemPainter* painter = nullptr,
                                int maxHeight = 0);
Size MenuSize(const std::vector<MenuItem>& items, IMenuItemPainter* painter = nullptr, int maxHeight = 0);

// The windows of the menus open now, outermost first; any thread.
std::vector<WindowId> OpenMenuWindows();

}  // namespace plat::ui
