#pragma once
// A push button whose face is owner-drawn: a child window that follows the
// standard button rules (the left button pushes it and takes the pointer;
// it shows pushed while the pointer is over it; releasing over it clicks,
// which posts kMsgCommand to the parent) and asks for its face with
// kMsgDrawItem whenever it must be painted. Subclasses draw their own face
// by overriding DrawFace. GUI thread only.

#include <string>

#include "gui/OwnerDraw.h"
#include "platform/MessageQueue.h"
#include "platform/Rect.h"

namespace sswtl {

class OwnerDrawButton : public plat::ui::WindowHandler {
 public:
  OwnerDrawButton() = default;
  ~OwnerDrawButton() override;
  OwnerDrawButton(const OwnerDrawButton&) = delete;
  OwnerDrawButton& operator=(const OwnerDrawButton&) = delete;

  // A visible child of parent at rect (parent coordinates); false when no
  // window could be made.
  bool Create(plat::ui::WindowId parent, const plat::Rect& rect, const std::string& caption, int controlId);
  void DestroyWindow();

  plat::ui::WindowId window() const { return window_; }
  plat::ui::WindowId parent() const { return parent_; }
  int controlId() const { return controlId_; }
  const std::string& caption() const { return caption_; }
  int width() const { return static_cast<int>(rect_.Width()); }
  int height() const { return static_cast<int>(rect_.Height()); }

  bool IsPushed() const { return pushed_; }
  void SetPushed(bool pushed);
  bool IsEnabled() const { return enabled_; }
  void Enable(bool enable);
  // Whether the pointer is held by this button (between press and release).
  bool HasCapture() const { return captured_; }
  // Paints the face again soon.
  void Invalidate();
  // Paints the face now.
  void Paint();
  // How many times the face was painted (tests and benchmarks).
  int paintCount() const { return paints_; }

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 protected:
  // Fills item.canvas; the default asks the parent. False: nothing drawn.
  virtual bool DrawFace(DrawItem& item);
  // Whether the pointer (in the button's coordinates) is over the button.
  bool Contains(plat::Point p) const;
  // The standard handling of a message (what subclasses call on).
  std::optional<std::intptr_t> Standard(plat::ui::Message& message);

 private:
  plat::ui::WindowId window_ = 0;
  plat::ui::WindowId parent_ = 0;
  plat::Rect rect_;
  std::string caption_;
  int controlId_ = 0;
  bool pushed_ = false;
  bool enabled_ = true;
  bool captured_ = false;
  int paints_ = 0;
};

}  // namespace sswtl
