#pragma once
// Up to two lines of text, a caption and a value below it, drawn onto the
// picture of every widget that lists the decoration. The value line can be
// cut to a width (whole characters, "..." appended) and centred. Texts are
// UTF-8 and are measured and drawn as the same characters. GUI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/fancygui/FancyGui.h"

namespace WTL {

class FancyGui::TextDecoration {
 public:
  TextDecoration(int x, int y);
  virtual ~TextDecoration();

  virtual void Draw(Canvas& context);
  // Colours are straight 0xRRGGBB.
  virtual std::uint32_t GetCaptionColor() = 0;
  virtual std::uint32_t GetValueColor() = 0;
  // 0: no limit.
  virtual int GetMaxWidth() { return 0; }
  // 1 centres the value line.
  virtual int GetAlignment() { return 0; }
  virtual int GetCenterX() { return 0; }
  virtual bool IsValueBold() { return true; }
  virtual void GetCaption(std::string& caption) = 0;
  virtual void GetValue(std::string& value) = 0;
  // Tenths of a point.
  virtual int GetValuePointSize(int dpi) { return dpi <= 96 ? 88 : 76; }
  virtual int GetCaptionPointSize(int dpi) { return dpi <= 96 ? 80 : 68; }

  // What Draw puts where, in the picture's pixels.
  struct Line {
    std::string text;
    plat::ui::Font font;
    int x = 0;
    int y = 0;
    std::uint32_t color = 0;
  };
  std::vector<Line> Layout(int dpi, plat::ui::ITextMeasurer& measurer);

  int x = 0;
  int y = 0;

 private:
  // Made on first use and kept, also when the screen's dpi changes later.
  std::optional<plat::ui::Font> captionFont_;
  std::optional<plat::ui::Font> valueFont_;
};

}  // namespace WTL
