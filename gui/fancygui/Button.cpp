/*
 * Turns mouse events into a picture state and paints it, either switching at once or cross-fading
 * between the normal and hover pictures. The event handlers change the state or the fade target
 * and ask the owner to redraw; Draw advances a running fade by one step a call and sets the final
 * state itself. The current state therefore keeps its old value until the last step of a fade.
 * Pressing or releasing the button cancels the fade.
 */
#include "gui/fancygui/Button.h"

#include <algorithm>
#include <string>

#include "gui/fancygui/DebugOutput.h"

namespace WTL {

FancyGui::Button::Button(FancyGui* owner_, int normalId, int hoverId, int pressedId, int fourthId, int x_, int y_,
                         const int* displayList)
    : VirtualWnd(displayList), x(x_), y(y_), owner(owner_) {
  const int ids[4] = {normalId, hoverId, pressedId, fourthId};
  for (int i = 0; i < 4; ++i) {
    if (ids[i] == 0) continue;
    images[i] = LoadBitmapFromResource(ids[i], "PNG", 0);
    if (images[i] && width == 0 && height == 0) {
      width = images[i]->width;
      height = images[i]->height;
      working = Bitmap(width, height);
    }
  }
  // Id 0: the bar as it looks without the button.
  for (int i = 0; i < 4; ++i) {
    // A separate pass, since the size must be known first: with ids {0, 12, 0, 0} the hover
    // picture loaded above sets the size of the three background patches.
    if (ids[i] != 0 || width == 0 || !owner) continue;
    auto patch = std::make_unique<Bitmap>(width, height);
    const Bitmap& background = owner->Background();
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        const int bx = x + col;
        const int by = y + row;
        if (bx >= 0 && by >= 0 && bx < background.width && by < background.height) {
          patch->At(col, row) = background.At(bx, by);
        }
      }
    }
    images[i] = std::move(patch);
  }
  // The state starts at 3, so this call is a real change and requests the first redraw.
  SetCurrent(kNormal);
  rect = plat::Rect{x, y, x + width, y + height};
}

FancyGui::Button::~Button() {
  // StartAnimation handed the owner a raw pointer to this button, which must not stay registered
  // past this point.
  if (owner) owner->StopAnimation(this);
}

std::array<const Bitmap*, 4> FancyGui::Button::GetImages() {
  return {images[0].get(), images[1].get(), images[2].get(), images[3].get()};
}

void FancyGui::Button::SetCurrent(unsigned state) {
  if (state == current) return;
  OutputDebugString("FancyGui::Button::SetCurrent()> Changing state from " + std::to_string(current) + " to " +
                    std::to_string(state) + " and updating Gui!\r\n");
  current = state;
  if (owner) owner->needsRedraw = true;
}

void FancyGui::Button::ResetFade() {
  fade.count = 0;
  fade.alpha = 255;
  fade.target = 0;
}

void FancyGui::Button::StartFade(int target, bool restart) {
  if (target == 0) {
    ResetFade();
    if (owner) owner->StopAnimation(this);
    return;
  }
  if (restart) ResetFade();
  if (fade.target == 0) {
    ResetFade();
    fade.target = target;
  } else if (fade.target != target) {
    // Turning back continues from the step reached.
    fade.target = target;
    fade.alpha = (255 / fade.steps) * fade.count;
  }
  if (owner) {
    owner->needsRedraw = true;
    owner->StartAnimation(this);
  }
}

void FancyGui::Button::OnMouseLeaveWindow() { OnReleaseOutside(); }

void FancyGui::Button::OnLButtonDown() {
  StartFade(0, false);
  SetCurrent(kPressed);
}

void FancyGui::Button::OnLButtonUp() {
  StartFade(0, false);
  SetCurrent(kNormal);
}

void FancyGui::Button::OnReleaseOutside() {
  if (current == kPressed) SetCurrent(kNormal);
}

void FancyGui::Button::OnMouseEnter() {
  OutputDebugString("I Got Focus\r\n");
  if (current != kNormal) return;
  if (instant) {
    SetCurrent(kHover);
  } else {
    StartFade(1, false);
  }
}

void FancyGui::Button::OnMouseLeave(std::shared_ptr<VirtualWnd> /*next*/) {
  OutputDebugString("I Lost Focus\r\n");
  // During a fade towards hover the state is still normal, so the fade target has to be checked
  // too; otherwise leaving midway would let the button end up in hover.
  if (current == kHover || (current == kNormal && fade.target != 0)) {
    if (instant) {
      SetCurrent(kNormal);
    } else {
      StartFade(2, false);
    }
  }
}

bool FancyGui::Button::IsAnimating() {
  if (fade.target == 0) return false;
  if (owner) owner->needsRedraw = true;
  return true;
}

void FancyGui::Button::Compose(Canvas& context, const Bitmap* picture, int alpha) {
  if (!picture || working.Empty() || !context.bitmap) return;
  CopyBitmap(*picture, working);
  Canvas own{&working, context.dpi, context.measurer};
  DrawDecorations(own);
  BlendBitmap(*context.bitmap, working, x, y, alpha);
}

void FancyGui::Button::Draw(Canvas& context) {
  if (fade.target != 0) {
    const int target = fade.target;
    const Bitmap* from = images[target == 1 ? 0 : 1].get();
    const Bitmap* to = images[target == 1 ? 1 : 0].get();
    fade.count += 1;
    const bool ended = fade.count >= fade.steps;
    // The target was copied above because the reset clears it. With 10 steps, passes 1 to 9 blend
    // at alpha 25 to 225 and pass 10 falls through to draw the plain final picture.
    if (ended) ResetFade();
    fade.alpha = (255 / fade.steps) * fade.count;
    if (!ended) {
      Compose(context, from, 255);
      Compose(context, to, fade.alpha);
      return;
    }
    fade.alpha = 255;
    SetCurrent(target == 1 ? kHover : kNormal);
  }
  OutputDebugString("Rendering non-animating button\r\n");
  // A state without a picture passes null, and Compose then draws nothing.
  Compose(context, current < 4 ? images[current].get() : nullptr, 255);
}

}  // namespace WTL
