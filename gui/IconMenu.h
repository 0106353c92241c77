#pragma once
// A pop-up menu of dark owner-drawn items with 46 x 46 icons beside their
// texts (the undocked video toolbar's scene-layout menu). The menu's owner
// hands MeasureItem and DrawItem the records of the menu's items. GUI
// thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/OwnerDraw.h"
#include "gui/fancygui/LoadBitmapFromResource.h"
#include "platform/Menu.h"
#include "platform/TextLayout.h"

namespace sswtl {

// Moves the lightness and saturation of a 0xRRGGBB colour by percentages
// (positive: towards 255, negative: towards 0) on a 0-255 hue, lightness,
// saturation scale.
std::uint32_t AdjustColor(std::uint32_t rgb, int lightnessPercent, int saturationPercent);

class IconMenu {
 public:
  static constexpr int kIconSize = 46;
  static constexpr int kItemWidth = 137;
  // The system colours the items use.
  static constexpr std::uint32_t kButtonFace = 0xF0F0F0;
  static constexpr std::uint32_t kHighlight = 0x0078D7;

  explicit IconMenu(plat::ui::WindowId owner);
  ~IconMenu();

  // iconId 0: no icon; an icon that can't be loaded leaves the item
  // without one. Flags: kStateChecked, kStateGrayed, kStateDefault.
  bool AppendItem(int commandId, const std::string& text, int iconId, unsigned flags = 0);
  bool AppendSeparator();
  void MeasureItem(MeasureItem& measure) const;
  // The item at the record's place in the menu.
  void DrawItem(DrawItem& item);
  void Destroy();

  // The whole menu as it shows, the item at index selected (-1: none).
  plat::ui::Image Picture(int selected = -1);
  // Shows the menu at the screen point; the chosen command, 0 for none.
  int Track(plat::ui::Point at);

  void SetMeasurer(std::shared_ptr<plat::ui::ITextMeasurer> measurer) { measurer_ = std::move(measurer); }
  int itemHeight() const { return kIconSize + 4; }

 private:
  struct Item {
    int id = 0;
    std::string text;
    bool separator = false;
    unsigned flags = 0;
    std::unique_ptr<Bitmap> icon;
  };

  plat::ui::WindowId owner_;
  std::vector<Item> items_;
  std::shared_ptr<plat::ui::ITextMeasurer> measurer_;
};

}  // namespace sswtl
