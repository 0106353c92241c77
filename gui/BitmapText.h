#pragma once
// A one-line label drawn centred in a colour over its parent's face (the
// undocked video toolbar's state labels). An empty text draws nothing.
// GUI thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/MessageQueue.h"
#include "platform/Rect.h"
#include "platform/TextLayout.h"

namespace sswtl {

class CAtlBitmapText : public plat::ui::WindowHandler {
 public:
  CAtlBitmapText() = default;
  ~CAtlBitmapText() override;
  CAtlBitmapText(const CAtlBitmapText&) = delete;
  CAtlBitmapText& operator=(const CAtlBitmapText&) = delete;

  bool Create(plat::ui::WindowId parent, const plat::Rect& rect, const std::string& caption, int controlId);
  // colour: 0xRRGGBB; the label's own size is width x height.
  void SetText(std::uint32_t colour, std::string utf8, int width, int height);
  plat::ui::WindowId window() const { return window_; }
  // The font's size in points for a screen of that many dots per inch.
  static double PointSize(int dpi) { return dpi <= 96 ? 8.0 : 6.8; }
  // Draws text centred over canvas in colour at the label's font for dpi;
  // where the text went.
  static plat::Rect DrawCentred(plat::ui::Image& canvas, const std::string& utf8, std::uint32_t colour, int dpi,
                                plat::ui::ITextMeasurer& measurer);
  void SetMeasurer(std::shared_ptr<plat::ui::ITextMeasurer> measurer) { measurer_ = std::move(measurer); }
  // Where the text went at the last draw (empty when nothing was drawn).
  plat::Rect lastTextRect() const { return lastText_; }

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 private:
  void Draw();

  plat::ui::WindowId window_ = 0;
  plat::ui::WindowId parent_ = 0;
  std::uint32_t colour_ = 0;
  std::string text_;
  int width_ = 0;
  int height_ = 0;
  std::shared_ptr<plat::ui::ITextMeasurer> measurer_;
  plat::Rect lastText_;
};

}  // namespace sswtl
