#pragma once
// What the viewer protocol asks of the other session parts, found by asking
// the part of a kind whether it implements the face: the encoders of
// Hextile and Tight rectangles (IRectEncoder), the Tight encoder's counts of
// viewers per setting (IViewerSettingsCount), and the host side's input
// path (IHostInput). A part that does not implement a face is not asked.

#include <cstddef>
#include <cstdint>
#include <vector>

struct CL_SLOT;
struct FB_RECT;

// Encoder state kept in a viewer's record (deflate streams, say); it goes
// with the viewer.
class ViewerEncoderState {
 public:
  virtual ~ViewerEncoderState() = default;
};

class IRectEncoder {
 public:
  virtual ~IRectEncoder() = default;
  // Appends the whole encoding of rect for viewer to out: header and data of
  // exactly one rectangle for Hextile; any number of rectangles for Tight
  // (whose updates carry no count). False when it cannot; whatever it
  // appended is then cut off again and the area stays pending.
  virtual bool EncodeRect(CL_SLOT& viewer, const FB_RECT& rect, std::vector<std::uint8_t>& out) = 0;
};

class IViewerSettingsCount {
 public:
  virtual ~IViewerSettingsCount() = default;
  // A viewer is counted under (format id, compression level, JPEG quality)
  // while all three are non-negative.
  virtual void AddViewer(int formatId, int compressLevel, int jpegQuality) = 0;
  virtual void RemoveViewer(int formatId, int compressLevel, int jpegQuality) = 0;
};

class IHostInput {
 public:
  virtual ~IHostInput() = default;
  // A viewer's KeyEvent (8 bytes) or PointerEvent (6 bytes) for the active
  // host connection, if there is one.
  virtual void ForwardInput(const void* message, std::size_t length) = 0;
};
