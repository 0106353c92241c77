#pragma once
// A push button that shows one of four pictures (normal, pressed, hover,
// disabled; PNG resources), stretched to its size: either composed onto an
// opaque background colour, or (background 0) blended with its per-pixel
// alpha over the parent's face beneath it. While pressed it shows pushed
// only with the pointer over it; releasing elsewhere clicks nothing.
// GUI thread only.

#include <memory>

#include "gui/OwnerDrawButton.h"
#include "gui/fancygui/LoadBitmapFromResource.h"

namespace sswtl {

class CAtlBitmapButton : public OwnerDrawButton {
 public:
  // The button-face colour shown where a picture is missing.
  static constexpr std::uint32_t kButtonFace = 0xF0F0F0;

  bool Create(plat::ui::WindowId parent, const plat::Rect& rect, const std::string& caption, int controlId) {
    return OwnerDrawButton::Create(parent, rect, caption, controlId);
  }
  // disabledId 0: none. background: 0 for per-pixel alpha, else an opaque
  // 0xAARRGGBB the pictures are composed onto.
  void SetBitmaps(int normalId, int pressedId, int hoverId, int disabledId, std::uint32_t background);
  // Paints again; a see-through button also has the parent repaint the
  // area beneath it.
  void Repaint();

  // Draws picture over canvas, stretched to it: blended with its alpha when
  // transparent, else in place of what is there; the button face without
  // a picture.
  static void DrawPicture(const Bitmap* picture, bool transparent, plat::ui::Image& canvas);

  bool IsHovering() const { return hovering_; }
  bool IsTransparent() const { return transparent_; }

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 protected:
  bool DrawFace(DrawItem& item) override;

 private:
  std::unique_ptr<Bitmap> normal_, pressed_, hover_, disabled_;
  bool hovering_ = false;
  bool pressing_ = false;
  bool transparent_ = false;
};

}  // namespace sswtl
