#pragma once
// The drawing target the widget kit hands to its widgets: a premultiplied
// ARGB picture with the screen's dots per inch and the text measurer the
// window uses. It plays the part of a memory device context with a picture
// selected into it. GUI thread.

#include <memory>

#include "gui/fancygui/LoadBitmapFromResource.h"
#include "platform/TextLayout.h"

namespace WTL {

struct Canvas {
  Bitmap* bitmap = nullptr;
  int dpi = 96;
  plat::ui::ITextMeasurer* measurer = nullptr;
};

// Copies the whole source into the top-left corner of target (rows and
// columns beyond target are dropped), replacing what was there.
void CopyBitmap(const Bitmap& source, Bitmap& target);

// Porter-Duff "over" of source onto target at (x, y), the source scaled by
// constantAlpha (0..255) on top of its own per-pixel alpha; clipped to target.
void BlendBitmap(Bitmap& target, const Bitmap& source, int x, int y, int constantAlpha);

// A text font of the kit's families at a size given in tenths of a point,
// for a screen of that many dots per inch (rounded to the nearest pixel).
int PointSizeToPixels(int tenthsOfPoint, int dpi);

}  // namespace WTL
