#pragma once
// One control of the video toolbars: a picture button (CAtlBitmapButton)
// or a state label (CAtlBitmapText), with what the toolbars ask of it: its
// place, whether it shows, whether it takes clicks and which pictures it
// was given. A click on an enabled button (pressed and released over it)
// posts kMsgCommand with the control id to the parent. The control's
// window comes with its pictures or its text. GUI thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "gui/BitmapButton.h"
#include "gui/BitmapText.h"

namespace sswtl {

class VideoToolbarItem {
 public:
  // To the parent on a click: wparam the control id.
  static constexpr std::uint32_t kMsgCommand = sswtl::kMsgCommand;

  bool Create(plat::ui::WindowId parent, const plat::Rect& rect, int id, bool visible = true);
  // A button: disabled 0 shows the normal picture; background 0: see-through.
  void SetPictures(int normal, int pressed, int hover, int disabled, std::uint32_t background);
  // A label: colour 0xRRGGBB over the parent's face.
  void SetLabel(const std::string& text, std::uint32_t colour);

  void Move(const plat::Rect& rect);
  void SetVisible(bool visible);
  void SetEnabled(bool enabled);
  bool Visible() const { return visible_; }
  bool Enabled() const { return enabled_; }
  int Id() const { return id_; }
  // 0 before its pictures or text.
  plat::ui::WindowId Window() const;
  // The current pictures (normal, pressed, hover, disabled).
  int Picture(int which) const { return pictures_[which]; }
  std::uint32_t Background() const { return background_; }

 private:
  // A new window takes the state set before it existed.
  void Adopt(plat::ui::WindowId window);

  plat::ui::WindowId parent_ = 0;
  plat::Rect rect_;
  int id_ = 0;
  int pictures_[4] = {0, 0, 0, 0};
  std::uint32_t background_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  std::unique_ptr<CAtlBitmapButton> button_;
  std::unique_ptr<CAtlBitmapText> label_;
};

}  // namespace sswtl
