#pragma once
// A windowless widget of the kit's host window: a rectangle in the window's
// coordinates that the host draws into its back buffer and to which it
// hands the mouse. Its display value (3: hidden, anything else: shown) is
// chosen per host state from the list given at construction. GUI thread.

#include <memory>
#include <vector>

#include "gui/fancygui/FancyGui.h"
#include "platform/Rect.h"

namespace WTL {

class FancyGui::VirtualWnd {
 public:
  static constexpr unsigned kHidden = 3;

  // displayList: one display value per host state, ended by a 0.
  explicit VirtualWnd(const int* displayList);
  virtual ~VirtualWnd();

  virtual void OnMouseHover() {}
  virtual void OnMouseLeaveWindow() {}
  virtual void OnLButtonDown() {}
  virtual void OnLButtonUp() {}
  virtual void OnClick() {}
  virtual void OnReleaseOutside() {}
  virtual bool IsClickable() { return true; }
  virtual void Draw(Canvas& context) = 0;
  virtual void OnMouseEnter() {}
  // next: the widget hovered now, or empty.
  virtual void OnMouseLeave(std::shared_ptr<VirtualWnd> /*next*/) {}
  virtual bool IsAnimating() { return false; }

  // A state without an entry in the list leaves the display value alone.
  void SelectState(int state);
  bool IsShown() const { return display != kHidden; }
  // Draws every decoration into the picture of context, keeping that
  // picture's alpha: text over a transparent part stays invisible.
  void DrawDecorations(Canvas& context);

  unsigned display = 0;
  std::vector<int> displayList;
  plat::Rect rect;
  std::vector<std::shared_ptr<TextDecoration>> decorations;
};

}  // namespace WTL
