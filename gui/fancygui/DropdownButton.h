#pragma once
// A button that opens a pop-up list below itself when clicked. Each click
// makes a new list; the derived button fills it (FillList) and shows it
// (ShowList), and hears of the row chosen (OnItemSelected). While the list
// is open the host bar stays shown. Leaving the button sideways or upwards
// before the mouse ever entered the list closes it again. GUI thread.

#include <memory>

#include "gui/fancygui/Button.h"

namespace WTL {

class FancyGui::DropdownButton : public FancyGui::Button {
 public:
  class DropDownList;
  // A row of the list; also reachable as DropDownList::Item.
  class Item;

  DropdownButton(FancyGui* owner, int normalId, int hoverId, int pressedId, int fourthId, int x, int y,
                 const int* displayList, int checkPictureId, int minimumWidth);
  ~DropdownButton() override;

  // Opens a fresh list; the pressed look stays.
  void OnLButtonUp() override;
  void OnClick() override {}
  void OnMouseLeave(std::shared_ptr<VirtualWnd> next) override;

  virtual void OnItemSelected(std::shared_ptr<Item> item, int key) = 0;
  virtual void FillList(std::shared_ptr<DropDownList> list) = 0;

  // Shows the list of the last opening below the button.
  void ShowList();

  std::shared_ptr<DropDownList> list;
  int checkPictureId = 0;
  int minimumWidth = 0;
};

}  // namespace WTL
