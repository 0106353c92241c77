#pragma once
// The screen capture as the session drives it. So far only the outcome of
// an update of the shared area, which the capture and its shared area
// report and the update cycle acts on.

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
};
