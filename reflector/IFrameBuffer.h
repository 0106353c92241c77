#pragma once
// IFrameBuffer: how the local capture feeds a reflector's framebuffer. Every
// operation but SetSendBufferSize takes the session lock; any thread may
// call.
//
// Pictures: the reflector and the capture exchange PixelHandles. SwapBuffer
// takes the incoming handle and gives the reflector's previous one back;
// Resize drops only the reflector's own handle, so a picture the capture
// still holds stays valid. The capture writes a picture only while the
// reflector does not hold it.

#include "reflector/PixelBuffer.h"

struct FB_RECT;

class IFrameBuffer {
 public:
  virtual ~IFrameBuffer() = default;
  // Installs a zeroed width x height picture and announces the size to every
  // viewer; false for a size of 0 or beyond the configured maximum, or when
  // memory is short.
  virtual bool Resize(int width, int height) = 0;
  // The reflector's picture becomes incoming and *previous receives the one
  // it held. A picture smaller than the framebuffer is refused: *previous
  // then receives incoming back and nothing changes.
  virtual void SwapBuffer(PixelHandle incoming, PixelHandle* previous) = 0;
  // Offers the changes recorded since the last call to every viewer that
  // asked for an update.
  virtual void UpdateComplete() = 0;
  // Records a changed rectangle, clipped to the framebuffer; false when it
  // is absent or starts at or beyond the framebuffer's width or height.
  virtual bool RectChanged(const FB_RECT* rect) = 0;
  virtual void SetCursorPos(int x, int y) = 0;
  // image: width x height pixels of 4 bytes, then height rows of
  // (width + 7) / 8 mask bytes; an image of another length is refused.
  virtual void SetCursorShape(const void* image, int imageLength, int width, int height, int hotX, int hotY) = 0;
  // Output buffer size of slots created afterwards.
  virtual void SetSendBufferSize(int bytes) = 0;
};
