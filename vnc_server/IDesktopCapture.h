#pragma once
// The screen capture as the session drives it: what is shared, the grab of
// the shared rectangle into a 32-bit frame, the changed rectangles, the
// paused picture and the mouse cursor. One object lives as long as the
// session; its capture task calls it, one call at a time, except for
// WakeCapture, ToAbsolute, IsSharedWindowUsable, IsSharedPoint and
// IsSharedFocus, which the input and request paths call from other threads.

#include <cstdint>
#include <memory>
#include <vector>

#include "gui/IGUI.h"
#include "platform/WindowId.h"

class IRemoteLogger;

// A rectangle in area pixels.
struct CaptureRect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};

// One element of the session's changes list: the capture writes the
// rectangle, the session the encoding before delivery.
struct ChangedRect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int32_t encoding = 0;
  int32_t reserved = 0;
};
using ChangesList = std::vector<ChangedRect>;

class IDesktopCapture {
 public:
  enum update_area_status {
    uas_ok = 0,             // the area was computed (or the share is paused)
    uas_dc_changed = 1,     // the screen had to be reopened; rebuild what depends on it
    uas_failed = 2,         // no usable area
    uas_app_minimized = 3,  // the shared window is minimised
    uas_app_closed = 4,     // the shared window is gone or hidden
  };

  virtual ~IDesktopCapture() = default;

  // Builds the grab target and the own frame buffer for the current area;
  // false (logged) when that fails.
  virtual bool Initialize() = 0;
  // Grabs rect into the current buffer and appends the changed blocks.
  virtual bool CaptureFrame(const CaptureRect& rect, ChangesList& changes) = 0;
  // Lets the session hand the current buffer to the reflector's frame.
  virtual uint8_t** GetCurrentBufferSlot() = 0;
  // previous := *previous, current := *current (no copies).
  virtual void SetBuffers(uint8_t** previous, uint8_t** current) = 0;
  virtual void Release() = 0;

  // Shape bytes: width x height pixels of 4 bytes, then the mask of
  // (width + 7) / 8 bytes per row. Valid until the next GetCursorShape.
  virtual bool GetCursorData(const uint8_t** shape, int* length, int* width, int* height, int* hotX,
                             int* hotY) = 0;
  // True when a new shape differs from the previous one (or was forced).
  virtual bool GetCursorShape() = 0;
  virtual void SetBlockSize(int size) = 0;
  // True when the pointer moved since the last read; area coordinates.
  virtual bool CursorPositionChanded(uint16_t* x, uint16_t* y) = 0;

  // The area record: left and top (0 when negative), width and height.
  virtual CaptureRect GetSharedRect() = 0;
  virtual update_area_status InitializeSharedArrea(plat::ui::WindowId window, IGUI::SharedArea kind) = 0;
  virtual update_area_status UpdateSharedArrea() = 0;
  virtual bool IsFewChanges() = 0;
  virtual bool CanCapture() = 0;

  // Sleeps until the time has passed or WakeCapture is called.
  virtual void WaitForNextCapture(const int& microseconds) = 0;
  virtual void WakeCapture() = 0;
  virtual void SetPaused(bool paused) = 0;

  virtual void ToAbsolute(int& x, int& y) = 0;
  virtual void AreaToScreen(int& x, int& y) = 0;
  virtual void ScreenToArea(int& x, int& y) = 0;
  virtual bool IsSharedWindowUsable() = 0;
  // Whether what lies at this area point on the screen is shared: false
  // where another program's window, or the desktop, shows beside or over a
  // shared application window. Asks the window system: for presses, not
  // for every move.
  virtual bool IsSharedPoint(int x, int y) = 0;
  // Whether typed keys would reach what is shared: false while the window
  // that takes them is another program's in the share of one application.
  virtual bool IsSharedFocus() = 0;
  virtual void SetLogSink(const std::shared_ptr<IRemoteLogger>& sink) = 0;
  virtual bool IsNorvShared() = 0;
};
