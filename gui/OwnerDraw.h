#pragma once
// Owner drawing between a control window and its parent: the control asks
// its parent (or itself, for controls that draw their own face) to paint
// into a picture of its size, then shows that picture. The records travel
// by pointer in a Send on the GUI thread and live only for that call.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Image.h"
#include "platform/MessageQueue.h"
#include "platform/Rect.h"
#include "platform/WindowId.h"

namespace sswtl {

// Sent to the parent: lparam a DrawItem*. Non-zero result: drawn.
constexpr std::uint32_t kMsgDrawItem = 0x002B;
// Sent to the parent: lparam a MeasureItem*.
constexpr std::uint32_t kMsgMeasureItem = 0x002C;
// Posted to the parent when a control is clicked: wparam the control id.
constexpr std::uint32_t kMsgCommand = 0x0111;

// Item states.
enum : unsigned {
  kStateSelected = 0x01,  // a pushed button, a highlighted menu item
  kStateGrayed = 0x02,
  kStateDisabled = 0x04,
  kStateChecked = 0x08,
  kStateFocus = 0x10,
  kStateDefault = 0x20,
};

struct DrawItem {
  int controlId = 0;
  plat::ui::WindowId item = 0;  // the control (0 for a menu item)
  int itemId = 0;               // a menu item's command id
  std::size_t itemIndex = 0;    // a menu item's place in its menu (ids need not be unique)
  bool separator = false;       // a menu separator
  plat::Rect rect;              // in canvas coordinates
  unsigned state = 0;
  plat::ui::Image* canvas = nullptr;  // premultiplied; drawn over
};

struct MeasureItem {
  int itemId = 0;
  bool separator = false;
  int width = 0;
  int height = 0;
};

// A visible child control window of the class at rect (parent
// coordinates); 0 when none could be made.
plat::ui::WindowId CreateChildControl(const char* className, plat::ui::WindowId parent,
                                      const plat::Rect& rect, const std::string& caption,
                                      plat::ui::WindowHandler* handler);

// A child control's see-through parts show its parent's face: the part of
// what the parent last presented that lies beneath the child (a parent
// that never presented is asked to paint first).
void CopyParentFace(plat::ui::WindowId child, plat::ui::WindowId parent, plat::ui::Image& into);

}  // namespace sswtl
