#pragma once
// A drop-down button for tests: the bar's text field (178 x 36) whose list
// gets the rows the test gives it, and which keeps every choice made.

#include <string>
#include <utility>
#include <vector>

#include "gui/fancygui/DropDownList.h"
#include "gui/fancygui/DropdownButton.h"

namespace fancytest {

constexpr int kMousePicture = 199;

class TestDropdown : public WTL::FancyGui::DropdownButton {
 public:
  struct Row {
    int key;
    std::string text;
    bool checked = false;
    bool marked = false;
  };

  TestDropdown(WTL::FancyGui* owner, int x, int y, int checkPictureId, int minimumWidth, std::vector<Row> rows,
               const int* displayList)
      : DropdownButton(owner, 192, 191, 190, 0, x, y, displayList, checkPictureId, minimumWidth),
        rows_(std::move(rows)) {}

  void OnItemSelected(std::shared_ptr<Item> item, int key) override {
    chosen.emplace_back(key, item ? item->GetText() : std::string());
  }
  void FillList(std::shared_ptr<DropDownList> list) override {
    ++opened;
    for (const Row& row : rows_) list->AddItem(row.key, std::make_shared<Item>(row.text, row.checked, row.marked));
    ShowList();
  }

  std::vector<std::pair<int, std::string>> chosen;
  int opened = 0;

 private:
  std::vector<Row> rows_;
};

}  // namespace fancytest
