#pragma once
// One control of the video toolbars as a child window of its own: a
// picture button (normal, pressed, hover and disabled pictures, stretched
// to the control) or a label (centred text in a colour). A click on an
// enabled button (pressed and released over it) sends kMsgCommand with
// the control id to the parent.
// Pictures that are not among the resources show as a flat face. GUI
// thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Window.h"

namespace sswtl {

class VideoToolbarItem : public plat::ui::WindowHandler {
 public:
  // To the parent on a click: wparam the control id.
  static constexpr std::uint32_t kMsgCommand = 0x0111;

  VideoToolbarItem() = default;
  ~VideoToolbarItem() override;
  VideoToolbarItem(const VideoToolbarItem&) = delete;
  VideoToolbarItem& operator=(const VideoToolbarItem&) = delete;

  bool Create(plat::ui::WindowId parent, const plat::Rect& rect, int id, bool visible = true);
  // disabled 0: the normal picture, dimmed. background 0: see-through.
  void SetPictures(int normal, int pressed, int hover, int disabled, std::uint32_t background);
  void SetLabel(const std::string& text, std::uint32_t colour, std::uint32_t background);

  void Move(const plat::Rect& rect);
  void SetVisible(bool visible);
  void SetEnabled(bool enabled);
  bool Visible() const { return visible_; }
  bool Enabled() const { return enabled_; }
  int Id() const { return id_; }
  plat::ui::WindowId Window() const { return window_; }
  // The current pictures (normal, pressed, hover, disabled).
  int Picture(int which) const { return pictures_[which]; }
  std::uint32_t Background() const { return background_; }

  // Draws the control's face at size into an image (what Paint shows).
  plat::ui::Image Render(int width, int height) const;
  void Paint();

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 private:
  bool Inside(plat::Point client) const;

  plat::ui::WindowId window_ = 0;
  plat::ui::WindowId parent_ = 0;
  int id_ = 0;
  int pictures_[4] = {0, 0, 0, 0};
  std::uint32_t background_ = 0;
  std::string text_;
  std::uint32_t colour_ = 0;
  bool isLabel_ = false;
  bool visible_ = true;
  bool enabled_ = true;
  bool hovering_ = false;
  bool pressing_ = false;
};

}  // namespace sswtl
