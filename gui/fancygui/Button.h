#pragma once
// A windowless picture button of the kit's host: a normal, a hover and a
// pressed picture (PNG resources; id 0 takes the host background under the
// button), with text decorations drawn over the current one. With instant
// cleared, hover changes cross-fade over ten compositions. GUI thread.

#include <array>
#include <memory>

#include "gui/fancygui/VirtualWnd.h"

namespace WTL {

class FancyGui::Button : public FancyGui::VirtualWnd {
 public:
  enum Current : unsigned { kNormal = 0, kHover = 1, kPressed = 2 };

  // The owner's background must be loaded already (the host loads it
  // before CreateWidgets).
  Button(FancyGui* owner, int normalId, int hoverId, int pressedId, int fourthId, int x, int y,
         const int* displayList);
  ~Button() override;

  void OnMouseHover() override {}
  void OnMouseLeaveWindow() override;
  void OnLButtonDown() override;
  void OnLButtonUp() override;
  void OnClick() override {}
  void OnReleaseOutside() override;
  bool IsClickable() override { return true; }
  void Draw(Canvas& context) override;
  void OnMouseEnter() override;
  void OnMouseLeave(std::shared_ptr<VirtualWnd> next) override;
  bool IsAnimating() override;

  virtual unsigned GetCurrent() { return current; }
  virtual std::array<const Bitmap*, 4> GetImages();

  void SetCurrent(unsigned state);

  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  FancyGui* owner = nullptr;
  std::array<std::unique_ptr<Bitmap>, 4> images;
  Bitmap working;
  unsigned current = 3;
  struct Fade {
    int steps = 10;
    int period = 20;
    int count = 0;
    int alpha = 255;
    int target = 0;  // 0 none, 1 towards hover, 2 towards normal
  } fade;
  bool instant = true;

 protected:
  // target 0 stops a running fade.
  void StartFade(int target, bool restart);
  void ResetFade();
  // One picture with the decorations, blended onto the context at (x, y).
  void Compose(Canvas& context, const Bitmap* picture, int alpha);
};

}  // namespace WTL
