/*
 * Turns the capture's picture, damage and cursor calls into edits of the shared FB_INFO, then
 * walks the viewer slots to tell them through IViewerProtocol. RectChanged only records a
 * rectangle with the viewers; UpdateComplete is what lets them send, so a capture reports its
 * rectangles first and completes afterwards. With no viewer protocol set, the framebuffer is still
 * changed and the walks are skipped.
 */
#include "reflector/BufferManipulator.h"

#include <algorithm>

#include "log/LogFunctions.h"
#include "reflector/AsyncIO.h"
#include "reflector/FbInfo.h"
#include "reflector/SessionParts.h"

namespace {
constexpr int kViewer = static_cast<int>(SlotKind::Viewer);
constexpr int kDesktopSizeEncoding = -223;
}  // namespace

BufferManipulator::BufferManipulator(int reflectorId, AsyncIO& aio, FB_INFO& fb)
    : reflectorId_(reflectorId), aio_(aio), fb_(fb) {}

bool BufferManipulator::Resize(int w, int h) {
  if (fb_.pixels) {
    // Only the reflector's own handle goes; a picture the capture holds
    // stays alive with it.
    LogDebug("Freeing the framebuffer");
    fb_.pixels.reset();
  }
  if (!fb_.Allocate(w, h)) return false;
  fb_.width = static_cast<std::uint16_t>(w);
  fb_.height = static_cast<std::uint16_t>(h);
  if (!viewers_) return true;
  FB_RECT whole{};
  whole.w = fb_.width;
  whole.h = fb_.height;
  whole.enc = kDesktopSizeEncoding;
  // ClientIO::AddRect compares fb_ with the size it keeps per viewer, so the new width and height
  // must be stored before this walk. A resize to the same dimensions reaches it as a plain
  // full-screen change.
  aio_.WalkSlots(kViewer, [&](AIO_SLOT* viewer) { viewers_->AddRect(*viewer, whole); });
  return true;
}

void BufferManipulator::SwapBuffer(PixelHandle incoming, PixelHandle* previous) {
  if (!incoming || incoming->Width() < fb_.width || incoming->Height() < fb_.height ||
      incoming->Width() > 0xFFFF || incoming->Height() > 0xFFFF) {
    LogError("Refusing a %dx%d picture for a %dx%d framebuffer (id=%d)", incoming ? incoming->Width() : 0,
             incoming ? incoming->Height() : 0, fb_.width, fb_.height, reflectorId_);
    // The refused picture goes back to the caller, and the reflector keeps the one it had.
    if (previous) *previous = std::move(incoming);
    return;
  }
  PixelHandle held = std::move(fb_.pixels);
  fb_.pixels = std::move(incoming);
  fb_.allocWidth = static_cast<std::uint16_t>(fb_.pixels->Width());
  fb_.allocHeight = static_cast<std::uint16_t>(fb_.pixels->Height());
  if (previous) *previous = std::move(held);
}

bool BufferManipulator::RectChanged(const FB_RECT* rect) {
  if (!rect || !fb_.pixels || rect->x >= fb_.width || rect->y >= fb_.height) return false;
  lastRect_ = *rect;
  // 32-bit sums: a 16-bit x + w may wrap.
  lastRect_.w = static_cast<std::uint16_t>(std::min<int>(int(rect->x) + rect->w, fb_.width) - rect->x);
  // With y = 1000, h = 200 and a height of 1080 the sum 1200 is cut to 1080, leaving h = 80.
  lastRect_.h = static_cast<std::uint16_t>(std::min<int>(int(rect->y) + rect->h, fb_.height) - rect->y);
  if (fb_.tileCache) fb_.tileCache->InvalidateTiles(lastRect_);
  if (viewers_) aio_.WalkSlots(kViewer, [&](AIO_SLOT* viewer) { viewers_->AddRect(*viewer, lastRect_); });
  return true;
}

void BufferManipulator::UpdateComplete() {
  if (!viewers_) return;
  aio_.WalkSlots(kViewer, [&](AIO_SLOT* viewer) { viewers_->SendUpdateIfRequested(*viewer, false); });
}

void BufferManipulator::SetCursorShape(const void* image, int size, int hx, int hy, int w, int h) {
  // Four bytes per pixel plus a one-bit mask whose rows are padded to whole bytes: 32x32 gives
  // 4096 + 32 * 4 = 4224.
  const long long expected = (w < 0 || h < 0) ? -1 : 4LL * w * h + static_cast<long long>(h) * ((w + 7) / 8);
  if (!image || w <= 0 || h <= 0 || w > 0xFFFF || h > 0xFFFF || size != expected) {
    LogError("Refusing a cursor image of %d bytes for %dx%d (id=%d)", size, w, h, reflectorId_);
    return;
  }
  if (!fb_.SetCursorImage(image, size, hx, hy, w, h)) return;
  if (viewers_) aio_.WalkSlots(kViewer, [&](AIO_SLOT* viewer) { viewers_->SetCursorShapePending(*viewer); });
}

void BufferManipulator::SetCursorPos(int x, int y) {
  fb_.SetCursorPos(x, y);
  if (viewers_) aio_.WalkSlots(kViewer, [&](AIO_SLOT* viewer) { viewers_->SetCursorPosPending(*viewer); });
}
