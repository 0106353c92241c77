#pragma once
// Another way to read the shared area's pixels than the capture's own grab
// (an OpenGL front-buffer reader). The capture uses one only when the
// setting asks for it and one is supplied; every failure makes it fall
// back to its own grab until the next share change. Called from the
// capture task only.

#include <cstdint>
#include <memory>

#include "vnc_server/RectPiece.h"

class ISharedArea;
class IRemoteLogger;

class ICaptureContext {
 public:
  virtual ~ICaptureContext() = default;
  // Ready to read the area into frames of width x height pixels of
  // bitsPerPixel; false when it can't serve.
  virtual bool Init(const std::shared_ptr<ISharedArea>& area, int width, int height, int bitsPerPixel) = 0;
  virtual void Release() {}
  // Reads the area into frame (the capture's layout: blue, green, red, 0,
  // top row first), paints the area's holes black and the uncut pieces
  // (area coordinates) in the colour of what covers a shared window.
  virtual bool Grab(std::uint8_t* frame, const RectPieceList& pieces,
                    const std::shared_ptr<IRemoteLogger>& sink) = 0;
  virtual void Reset() {}
};
