/*
 * Shows a still picture with text decorations, composing both in a scratch bitmap before blending
 * them onto the caller's canvas at the banner's position.
 */
#include "gui/fancygui/Banner.h"

namespace WTL {

FancyGui::Banner::Banner(FancyGui* owner_, int pictureId, int x_, int y_, const int* displayList)
    : VirtualWnd(displayList), x(x_), y(y_), owner(owner_) {
  working = LoadBitmapFromResource(pictureId, "PNG", 0);
  source = LoadBitmapFromResource(pictureId, "PNG", 0);
  width = GetBitmapWidth(working.get());
  height = GetBitmapHeight(working.get());
  rect = plat::Rect{x, y, x + width, y + height};
}

FancyGui::Banner::~Banner() {
  source.reset();
  working.reset();
}

void FancyGui::Banner::Draw(Canvas& context) {
  if (!working || !source || !context.bitmap) return;
  // A fresh copy each pass keeps earlier decorations from showing through or piling up.
  CopyBitmap(*source, *working);
  Canvas own{working.get(), context.dpi, context.measurer};
  DrawDecorations(own);
  BlendBitmap(*context.bitmap, *working, x, y, 255);
}

}  // namespace WTL
