/*
 * Ties a button to its pop-up list: a release discards the previous list and has the derived class
 * fill a new one, ShowList opens it below the button and counts it in the host, and leaving the
 * button may close it.
 */
#include "gui/fancygui/DropdownButton.h"

#include "gui/fancygui/DropDownList.h"

namespace WTL {

FancyGui::DropdownButton::DropdownButton(FancyGui* owner_, int normalId, int hoverId, int pressedId, int fourthId,
                                         int x_, int y_, const int* displayList, int checkPictureId_,
                                         int minimumWidth_)
    : Button(owner_, normalId, hoverId, pressedId, fourthId, x_, y_, displayList),
      checkPictureId(checkPictureId_),
      minimumWidth(minimumWidth_) {}

// The list's destructor reaches the host through this button, so it has to run while the button's
// members still exist.
FancyGui::DropdownButton::~DropdownButton() { list.reset(); }

void FancyGui::DropdownButton::OnLButtonUp() {
  // The close message ends in DestroyWindow(false), which updates the host's auto-hide; dropping
  // the list alone would skip that.
  if (list && list->IsAlive()) {
    plat::ui::Message close;
    close.id = plat::ui::kMsgClose;
    plat::ui::Send(list->window(), std::move(close));
  }
  list.reset();
  list = std::make_shared<DropDownList>(this, checkPictureId, minimumWidth);
  FillList(list);
}

void FancyGui::DropdownButton::ShowList() {
  if (!list || !owner || !owner->window()) return;
  const plat::Rect bar = plat::ui::WindowRect(owner->window());
  // Create also refuses a list that already has a window, so calling ShowList twice doesn't count
  // it twice.
  if (!list->Create(owner->window(), plat::Point{bar.left + x, bar.top + y + height})) return;
  list->Show();
  owner->keepVisibleCount += 1;
  owner->UpdateAutoHide();
}

void FancyGui::DropdownButton::OnMouseLeave(std::shared_ptr<VirtualWnd> next) {
  Button::OnMouseLeave(std::move(next));
  if (!list || !list->IsAlive() || list->tracking) return;
  const plat::Point cursor = plat::ui::CursorPos();
  plat::Rect r = plat::ui::WindowRect(list->window());
  // The list may sit a pixel or two below the button.
  r.top -= 2;
  const bool inside = cursor.x >= r.left && cursor.x < r.right && cursor.y >= r.top && cursor.y < r.bottom;
  if (!inside) list->Close(DropDownList::Closing::Slide);
}

}  // namespace WTL
