#pragma once
// The pop-up list of a drop-down button: a real top-most window below the
// button with one row per item in key order, the row under the mouse
// highlighted, an optional check picture and an emphasis colour. A click on
// a row tells the button and closes the list; the mouse leaving the list
// closes it too. While its window exists the list holds one count of the
// host's keepVisibleCount. GUI thread.

#include <cstdint>
#include <map>
#include <memory>

#include "gui/fancygui/DropDownListItem.h"
#include "gui/fancygui/DropdownButton.h"

namespace WTL {

class FancyGui::DropdownButton::DropDownList : public plat::ui::WindowHandler {
 public:
  using Item = FancyGui::DropdownButton::Item;
  enum class Closing { None, Fade, Slide };

  // Makes no window yet.
  DropDownList(DropdownButton* owner, int checkPictureId, int minimumWidth);
  ~DropDownList() override;
  DropDownList(const DropDownList&) = delete;
  DropDownList& operator=(const DropDownList&) = delete;

  // Replaces an item of the same key.
  void AddItem(int key, std::shared_ptr<Item> item);

  // The window at that top-left screen corner, sized to its rows, not yet
  // shown; false when it can't be made. Rows that would pass the monitor's
  // bottom go on in further columns to the right, and a list wider than
  // the room on the right is moved left: every row stays on the monitor,
  // however many attendees there are.
  bool Create(plat::ui::WindowId owner, plat::Point topLeft);
  void Show();
  // Hides the list at once and destroys its window from the queue.
  void Close(Closing how);
  plat::ui::WindowId window() const { return window_; }
  bool IsAlive() const;
  // How the last close went.
  Closing GetClosing() const { return closing_; }
  // The list's size as measured.
  plat::ui::Size GetSize() const { return plat::ui::Size{width, height}; }
  // The list as it was last drawn.
  const Bitmap& Picture() const { return picture_; }

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

  std::map<int, std::shared_ptr<Item>> items;
  plat::ui::Font font{"Arial Unicode Ms", 12, false};
  int width = 0;
  int height = 0;
  int itemHeight = 0;
  std::shared_ptr<Item> currentItem;
  int currentKey = 0;
  // Straight 0xRRGGBB.
  std::uint32_t textColor = 0x000000;
  std::uint32_t backgroundColor = 0xEEEEEE;
  std::uint32_t markedColor = 0xFF0000;
  std::uint32_t highlightTextColor = 0xFFFFFF;
  std::uint32_t highlightColor = 0x3875D7;
  std::uint32_t separatorColor = 0xDCDCDC;
  DropdownButton* owner = nullptr;
  bool tracking = false;
  std::unique_ptr<Bitmap> checkPicture;
  int checkPictureId = 0;
  int minimumWidth = 0;

 private:
  void Measure();
  void Paint();
  void OnMouseMove(plat::Point client);
  void DestroyWindow(bool fromDestructor);

  // Fits the measured list to the monitor at topLeft: its columns, their
  // width, and where the window goes.
  plat::Point Arrange(plat::Point topLeft);

  plat::ui::WindowId window_ = 0;
  Closing closing_ = Closing::None;
  int columnWidth_ = 0;
  int rowsPerColumn_ = 0;  // 0 without rows
  Bitmap picture_;
};

}  // namespace WTL
