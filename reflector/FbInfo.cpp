/*
 * Keeps the shared desktop's pixels, their allocated size and the cursor in step. Allocate
 * replaces the pixel buffer and resizes the tile cache along with it, while the cursor setters
 * store copies of what they are given. View gathers borrowed pointers to the pixels and the cursor
 * image for translation, so a view goes stale at the next reallocation or cursor change.
 */
#include "reflector/FbInfo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "log/LogFunctions.h"
#include "reflector/SessionParts.h"
#include "reflector/Translate.h"

bool FB_INFO::Allocate(int w, int h) {
  if (pixels && w <= allocWidth && h <= allocHeight) {
    LogDebug("No need to reallocate framebuffer and cache");
    return true;
  }
  int newWidth = w;
  int newHeight = h;
  if (pixels) {
    LogDebug("Freeing the framebuffer");
    pixels.reset();
    // Each side grows on its own: with 1920x1080 allocated, a request for 1280x1200 gives
    // 1920x1200. The old buffer is already gone, so its picture is not carried over.
    newWidth = std::max<int>(allocWidth, w);
    newHeight = std::max<int>(allocHeight, h);
  }
  allocWidth = static_cast<std::uint16_t>(newWidth);
  allocHeight = static_cast<std::uint16_t>(newHeight);
  // The picture goes back to the capture at the next exchange, which grabs
  // straight into shared memory.
  pixels = PixelBuffer::AllocateShared(newWidth, newHeight);
  if (!pixels) {
    LogError("Error allocating framebuffer");
    return false;
  }
  LogDebug("(Re)allocated framebuffer, %d bytes", static_cast<int>(pixels->Bytes()));
  if (!tileCache) return true;
  if (!tileCache->AllocTileCache(allocWidth, allocHeight)) {
    // Without this the next call that fits would return early and leave the cache unallocated.
    pixels.reset();
    LogError("Error allocating cache for encoded data");
    return false;
  }
  LogDebug("(Re)allocated cache for encoded data, %d bytes", static_cast<int>(tileCache->TileCacheBytes()));
  return true;
}

bool FB_INFO::SetCursorImage(const void* bytes, int size, int hx, int hy, int w, int h) {
  bool stored = true;
  try {
    cursorImage.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + size);
  } catch (const std::bad_alloc&) {
    LogError("Error allocating cursor buffer");
    cursorImage.clear();
    cursorImage.shrink_to_fit();
    stored = false;
  }
  hotX = static_cast<std::uint16_t>(hx);
  hotY = static_cast<std::uint16_t>(hy);
  cursorWidth = static_cast<std::uint16_t>(w);
  cursorHeight = static_cast<std::uint16_t>(h);
  // Zero after a failed copy, though hot spot and dimensions are still set; View goes by the empty
  // image and reports no cursor.
  cursorImageSize = stored ? size : 0;
  return stored;
}

void FB_INFO::SetCursorPos(int x, int y) {
  cursorX = static_cast<std::uint16_t>(x);
  cursorY = static_cast<std::uint16_t>(y);
}

FrameView FB_INFO::View() const {
  FrameView view;
  view.pixels = Pixels();
  view.allocWidth = allocWidth;
  view.allocHeight = allocHeight;
  view.bigEndian = format.bigEndian != 0;
  if (!cursorImage.empty()) {
    view.cursorImage = cursorImage.data();
    view.cursorImageSize = cursorImageSize;
    view.cursorWidth = cursorWidth;
    view.cursorHeight = cursorHeight;
  }
  return view;
}
