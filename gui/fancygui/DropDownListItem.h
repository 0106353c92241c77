#pragma once
// A row of a drop-down list: its text (UTF-8), whether the list's check
// picture is drawn at its right end, whether it is drawn in the marked
// colour, and where the list last drew it. Derived rows carry more.

#include <string>

#include "gui/fancygui/DropdownButton.h"

namespace WTL {

class FancyGui::DropdownButton::Item {
 public:
  Item(std::string text_, bool checked_, bool marked_)
      : text(std::move(text_)), checked(checked_), marked(marked_) {}
  virtual ~Item() = default;

  virtual std::string GetText() { return text; }
  virtual bool IsChecked() { return checked; }
  virtual bool IsMarked() { return marked; }

  std::string text;
  bool checked = false;
  bool marked = false;
  plat::Rect rect;  // list coordinates
};

}  // namespace WTL
