#pragma once
// A picture face with a non-rectangular outline for a window or for an
// owner-drawn button. The picture is a PNG resource; the outline a region
// resource ("BINARY": region data, see platform/Shape.h).
//
// A window skin draws its picture as the window's face, gives the window
// its outline, and lets the user drag the window by pressing anywhere on
// the face. A button skin (three picture/outline pairs: normal, hover,
// pressed) follows the pointer over its button and draws the fitting pair
// with the button's text when the owner calls DrawButton for it.
//
// While attached the skin handles the window's messages first and passes
// them on to the window's own handler. GUI thread only.

#include <memory>
#include <string>

#include "gui/OwnerDraw.h"
#include "platform/MessageQueue.h"
#include "platform/TextLayout.h"
#include "platform/Window.h"

namespace sswtl {

class CSkin : private plat::ui::WindowHandler {
 public:
  // A window skin. Throws std::runtime_error "Unable to retrieve the
  // skin." when the picture or the outline can't be loaded.
  CSkin(int regionId, int bitmapId);
  // A button skin; the same when the normal pair can't be loaded.
  CSkin(int normalRegion, int normalBitmap, int hoverRegion, int hoverBitmap, int pressedRegion,
        int pressedBitmap);
  virtual ~CSkin();
  CSkin(const CSkin&) = delete;
  CSkin& operator=(const CSkin&) = delete;

  // Makes the pair the current picture and outline; false (nothing
  // changed) when either can't be loaded.
  bool Load(int regionId, int bitmapId);
  // Takes over window (detaching from any other first); false, with the
  // window untouched, when the window is gone.
  bool Attach(plat::ui::WindowId window, int controlId = 0);
  // Gives the window back its rectangle and its own handler; true once
  // detached.
  bool Detach();
  bool SetMarked(bool marked);
  bool IsMarked() const { return marked_; }

  // Button skins: paints item.canvas (owner-draw of the attached button).
  void DrawButton(DrawItem& item);
  void SetText(std::string utf8) { text_ = std::move(utf8); }
  const std::string& text() const { return text_; }
  // Tests measure with a fixed advance.
  void SetMeasurer(std::shared_ptr<plat::ui::ITextMeasurer> measurer) { measurer_ = std::move(measurer); }

  plat::ui::WindowId window() const { return window_; }
  int controlId() const { return controlId_; }
  bool IsAttached() const { return attached_; }
  const plat::ui::Region& region() const { return region_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Whether the pointer is over the attached button (leave tracking armed).
  bool IsHovering() const { return hovering_; }

  // The skin attached to window (its "skin" property); null when none.
  static CSkin* FromWindow(plat::ui::WindowId window);

 private:
  struct Pair {
    int region = 0;
    int bitmap = 0;
  };

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;
  std::optional<std::intptr_t> WindowMessage(plat::ui::WindowId window, plat::ui::Message& message);
  std::optional<std::intptr_t> ButtonMessage(plat::ui::WindowId window, plat::ui::Message& message);
  std::optional<std::intptr_t> PassOn(plat::ui::WindowId window, plat::ui::Message& message);
  void Invalidate();

  plat::ui::WindowId window_ = 0;
  int controlId_ = 0;
  plat::ui::WindowHandler* previous_ = nullptr;
  plat::ui::Region region_;
  std::shared_ptr<const plat::ui::Image> picture_;
  int width_ = 0;
  int height_ = 0;
  bool marked_ = false;
  bool attached_ = false;
  plat::ui::Point cursor_{-1, -1};
  bool hovering_ = false;
  Pair normal_, hover_, pressed_;
  bool buttonMode_ = false;
  std::string text_;
  std::shared_ptr<plat::ui::ITextMeasurer> measurer_;
  // Dragging the window without a window manager.
  bool dragging_ = false;
  plat::ui::Point dragFrom_;
  plat::Rect dragStart_;
};

}  // namespace sswtl
