#pragma once
// The bar's "Controlled by:" field: a click asks the web UI for its
// attendees and hosts, and the answer opens a list of them below the field
// with the current controller checked and, while somebody controls, "Stop
// Remote Control" on top. Choosing a row hands remote control to that
// person or takes it back.
//
// Threads: the answer arrives on the I/O thread, which builds the rows under
// the rows' mutex and posts kMsgControllerList to the bar; everything else
// runs on the GUI thread. The rows live in a block shared with the pending
// answer, so an answer that comes after the bar is gone touches nothing of
// it.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gui/IGuiController.h"
#include "gui/WtlFancyGui.h"
#include "gui/fancygui/DropDownListItem.h"
#include "gui/fancygui/DropdownButton.h"

namespace sswtl {

class WtlFancyGui::ControllerDropdownBtn : public WTL::FancyGui::DropdownButton {
 public:
  // A row for one person, or the placeholder when there is nobody.
  class ControllerItem : public Item {
   public:
    ControllerItem(std::string text, bool checked, bool isHost_, std::string name_, bool isPlaceholder_)
        : Item(std::move(text), checked, false),
          isHost(isHost_),
          name(std::move(name_)),
          isPlaceholder(isPlaceholder_) {}
    bool isHost = false;
    std::string name;  // as the web UI gave it, without " (Host)"
    bool isPlaceholder = false;
  };
  using Rows = std::map<int, std::shared_ptr<ControllerItem>>;

  static constexpr int kStopRemoteControlKey = 1;
  static constexpr int kFirstPersonKey = 2;

  ControllerDropdownBtn(WtlFancyGui* bar, const int* displayList);
  ~ControllerDropdownBtn() override;

  // The rows for an answer: attendees, then hosts with " (Host)", the sharer
  // left out, own's row checked; the placeholder alone when nobody is left.
  static Rows BuildRows(const IGuiController::ControllerListReply& reply, const std::string& own);

  // GUI thread: sends the request; the list shows when the answer comes.
  void FillList(std::shared_ptr<DropDownList> list) override;
  void OnItemSelected(std::shared_ptr<Item> item, int key) override;
  // Any thread (the I/O thread): keeps the answer's rows and tells the bar.
  void OnControllerList(const IGuiController::ControllerListReply* reply);
  // GUI thread: the rows into the list of the latest click, then shows it.
  void ShowControllerList();
  // The bar is going: answers still under way no longer reach it.
  void Detach();

  // A copy of the rows of the last answer.
  Rows CopyRows();

 private:
  struct Shared;

  WtlFancyGui* bar_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace sswtl
