#pragma once
// Which rectangle of the screen is captured. The capture object owns one
// and calls it from its capture task, one call at a time; ToAbsolute also
// comes from the remote-input path. Rectangles are in screen pixels.

#include <vector>

#include "platform/Rect.h"
#include "platform/WindowId.h"
#include "vnc_server/IDesktopCapture.h"

namespace plat {
class IScreenSource;
}

class ISharedArea {
 public:
  virtual ~ISharedArea() = default;

  // The screen every grab reads from; null when it could not be opened.
  virtual plat::IScreenSource* GetRootDC() = 0;
  virtual plat::Rect GetArea() = 0;
  // Computes the area anew (under the process-wide update lock). While
  // paused the area is the paused picture's, unless the window is gone.
  virtual IDesktopCapture::update_area_status UpdateArea(bool paused) = 0;
  // Re-reads the monitors; uas_dc_changed when the screen had to be
  // reopened for that.
  virtual IDesktopCapture::update_area_status reinit() = 0;
  virtual bool setSharedWnd(plat::ui::WindowId window) = 0;
  virtual bool setSharedMonitor(unsigned index) = 0;
  virtual bool setSharedMonitors(std::vector<unsigned> indexes) = 0;
  // window: the frame whose client area is shared.
  virtual bool setSharedArea(plat::ui::WindowId window) = 0;
  // The one call of the four above that a kind of share (an
  // IGUI::SharedArea) stands for; false for other kinds, else its result.
  virtual bool SetShare(int kind, plat::ui::WindowId window) = 0;
  // The parts of the area no shared monitor covers.
  virtual std::vector<plat::Rect> GetHoles() = 0;
  // r = r within the screen; false when nothing is left.
  virtual bool ClipToScreen(plat::Rect& r) = 0;
  // To a bottom-up frame whose origin is the screen's bottom left.
  virtual void ToGLCoords(plat::Rect& r) = 0;
  // An area point to 0..65535 across the screen, as injected input wants.
  virtual void ToAbsolute(int& x, int& y) = 0;
  virtual void AreaToScreen(int& x, int& y) = 0;
  virtual void ScreenToArea(int& x, int& y) = 0;
  // Whether the shared window is one of this process's own.
  virtual bool IsNorvShared() = 0;
};
