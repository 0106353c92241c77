#pragma once
// BufferManipulator: the local capture's feed into a reflector (the bodies
// of its IFrameBuffer operations) and the cursor operations both producers
// use. Turns the capture's calls into per-viewer work. Runs inside the
// reflector's locked entries.

#include "reflector/FbRect.h"
#include "reflector/PixelBuffer.h"

class AsyncIO;
class IViewerProtocol;
struct FB_INFO;

class BufferManipulator {
 public:
  BufferManipulator(int reflectorId, AsyncIO& aio, FB_INFO& fb);

  // The viewer side, once it exists (null: viewers are not told).
  void SetViewerProtocol(IViewerProtocol* viewers) { viewers_ = viewers; }

  // Drops the reflector's picture and installs a zeroed one of exactly
  // w x h; every viewer gets the new size.
  bool Resize(int w, int h);
  void SwapBuffer(PixelHandle incoming, PixelHandle* previous);
  bool RectChanged(const FB_RECT* rect);
  void UpdateComplete();
  // Refuses an image whose length does not match its size.
  void SetCursorShape(const void* image, int size, int hx, int hy, int w, int h);
  void SetCursorPos(int x, int y);

  const FB_RECT& LastRect() const { return lastRect_; }

 private:
  const int reflectorId_;
  AsyncIO& aio_;
  FB_INFO& fb_;
  IViewerProtocol* viewers_ = nullptr;
  FB_RECT lastRect_{};
};
