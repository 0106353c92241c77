#pragma once
// The shared area over the platform's screen and window system. Used from
// one task at a time (the capture task); UpdateArea takes a lock, one for
// all objects, so that concurrent captures compute their areas one after
// the other. The coordinate conversions may also come from the
// remote-input path: the area and the screen rectangle they read are
// guarded by a lock of their own.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/IGUI.h"
#include "platform/ScreenSource.h"
#include "platform/WindowSystem.h"
#include "vnc_server/ISharedArea.h"

class SharedArea : public ISharedArea {
 public:
  using Status = IDesktopCapture::update_area_status;
  using ScreenOpener = std::function<std::unique_ptr<plat::IScreenSource>()>;
  using WindowsOpener = std::function<std::unique_ptr<plat::IWindowSystem>()>;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // The openers give a fresh connection each call (null when the display
  // can't be reached); sleep waits between the checks of a window that is
  // not on the screen yet.
  SharedArea(ScreenOpener openScreen, WindowsOpener openWindows, Sleeper sleep = {});
  // Over the X display of that name (empty: $DISPLAY).
  static std::unique_ptr<SharedArea> ForDisplay(const std::string& display = {});
  ~SharedArea() override;

  plat::IScreenSource* GetRootDC() override { return rootDC_.get(); }
  plat::Rect GetArea() override;
  Status UpdateArea(bool paused) override;
  Status reinit() override;
  bool setSharedWnd(plat::ui::WindowId window) override;
  bool setSharedMonitor(unsigned index) override;
  bool setSharedMonitors(std::vector<unsigned> indexes) override;
  bool setSharedArea(plat::ui::WindowId window) override;
  std::vector<plat::Rect> GetHoles() override { return holes_; }
  bool ClipToScreen(plat::Rect& r) override;
  void ToGLCoords(plat::Rect& r) override;
  void ToAbsolute(int& x, int& y) override;
  void AreaToScreen(int& x, int& y) override;
  void ScreenToArea(int& x, int& y) override;
  bool IsNorvShared() override;

  // Every monitor is shared from the last to the first.
  bool SetShare(int kind, plat::ui::WindowId window) override;

  // The lock every UpdateArea holds.
  static std::mutex& UpdateLock();

 private:
  using Handler = Status (SharedArea::*)(plat::Rect& r);

  Status UpdateAreaLocked(bool paused);
  Status Reconnect();
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void SetArea(const plat::Rect& area);
  plat::Rect Clip() const;
  void ClearShare();
  void SetRootDC(std::unique_ptr<plat::IScreenSource> dc);
  bool updateClipRect();
  bool RefreshMonitors();
  void CheckChosenMonitor();
  bool IsValidWindow(plat::ui::WindowId window);
  plat::IWindowSystem* Windows();
  void ComputeHoles();

  Status WindowUpdateArea(plat::Rect& r);
  // The area read, unless a window manager moved the window between frames
  // meanwhile.
  Status SteadyWindowArea(plat::ui::WindowId window, Handler read, plat::Rect& r);
  Status ReadWindowArea(plat::Rect& r);
  Status ReadUserArea(plat::Rect& r);
  bool BetweenFrames(plat::ui::WindowId window);
  bool Framed(plat::ui::WindowId window, plat::Rect& own);
  Status MonitorsUpdateArea(plat::Rect& r);
  Status SharedAreaUpdateArea(plat::Rect& r);
  Status FailedUpdateArea(plat::Rect& r);

  ScreenOpener openScreen_;
  WindowsOpener openWindows_;
  Sleeper sleep_;
  std::unique_ptr<plat::IWindowSystem> windows_;
  // Counts the connections windows_ has had: a watch's counts hold on one.
  std::uint64_t windowsOpened_ = 0;

  Handler m_UpdateAreaHandler = nullptr;
  plat::ui::WindowId shared_window_ = 0;
  // The shared window's area when it was last read on the screen, and
  // whether a frame held it then.
  plat::Rect lastWindowArea_;
  bool lastFramed_ = false;
  std::vector<unsigned> sharedMonitors_;
  plat::ui::WindowId areaWindow_ = 0;
  std::vector<plat::Rect> monitorsList_;
  std::vector<std::string> monitorNames_;  // in the order of monitorsList_
  // The monitor one chose, by name: a changed screen may put another one
  // at its index, which must not be shown in its stead.
  std::optional<std::string> chosenMonitor_;
  // Another monitor took the chosen one's index; the next update that is not
  // paused fails, once.
  bool chosenMonitorLost_ = false;
  mutable std::mutex geometryLock_;  // area_ and clip_
  plat::Rect area_;
  std::vector<plat::Rect> holes_;
  std::unique_ptr<plat::IScreenSource> rootDC_;
  plat::Rect clip_;
  // While the update lock is held, log lines are kept here.
  bool deferLog_ = false;
  std::vector<std::pair<int, std::string>> pending_;
};
