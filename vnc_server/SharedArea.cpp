#include "vnc_server/SharedArea.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <thread>

#include "log/LogEngine.h"
#include "log/LogFunctions.h"
#include "log/LogLevel.h"
#include "vnc_server/WindowRects.h"

using plat::Rect;
using plat::ui::WindowId;

namespace {

// The size of the picture shown while the share is paused.
constexpr Rect kPausedArea{0, 0, 800, 500};
// Area coordinates travel as 16-bit numbers.
constexpr std::int64_t kMaxAreaSide = 65535;
constexpr int kValidWindowRetries = 5;
constexpr std::chrono::milliseconds kValidWindowWait{100};

}  // namespace

std::mutex& SharedArea::UpdateLock() {
  static std::mutex lock;
  return lock;
}

SharedArea::SharedArea(ScreenOpener openScreen, WindowsOpener openWindows, Sleeper sleep)
    : openScreen_(std::move(openScreen)),
      openWindows_(std::move(openWindows)),
      sleep_(sleep ? std::move(sleep) : Sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })) {}

std::unique_ptr<SharedArea> SharedArea::ForDisplay(const std::string& display) {
  return std::make_unique<SharedArea>(
      [display]() -> std::unique_ptr<plat::IScreenSource> { return plat::ScreenSource::Open(display); },
      [display]() -> std::unique_ptr<plat::IWindowSystem> { return plat::WindowSystem::Open(display); });
}

SharedArea::~SharedArea() { ClearShare(); }

void SharedArea::Log(int level, const char* format, ...) {
  // A line nobody keeps is not worth formatting; one that is goes to the
  // engine as it is, not through a second "%s" pass.
  if (!IsLogEnabled(level, norv::log::GENERAL)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (deferLog_) {
    pending_.emplace_back(level, text);
  } else {
    norv::log::LogEngine::DispatchToInstance(level, norv::log::GENERAL, text);
  }
}

plat::IWindowSystem* SharedArea::Windows() {
  if (!windows_ || !windows_->Alive()) {
    windows_ = openWindows_ ? openWindows_() : nullptr;
    ++windowsOpened_;
    // What ended while no connection watched it can't be told any more.
    if (windows_ && shared_window_ != 0) windows_->WatchDestruction(shared_window_);
    if (windows_ && areaWindow_ != 0) windows_->WatchDestruction(areaWindow_);
  }
  return windows_.get();
}

void SharedArea::ClearShare() {
  sharedMonitors_.clear();
  monitorsList_.clear();
  monitorNames_.clear();
  chosenMonitor_.reset();
  chosenMonitorLost_ = false;
  shared_window_ = 0;
  lastWindowArea_ = Rect{};
  lastFramed_ = false;
  areaWindow_ = 0;
  m_UpdateAreaHandler = &SharedArea::FailedUpdateArea;
  {
    std::lock_guard<std::mutex> lock(geometryLock_);
    area_ = Rect{};
    clip_ = Rect{};
  }
  holes_.clear();
  rootDC_.reset();
}

void SharedArea::SetRootDC(std::unique_ptr<plat::IScreenSource> dc) {
  rootDC_ = std::move(dc);
  updateClipRect();
}

bool SharedArea::updateClipRect() {
  const Rect clip = rootDC_ ? rootDC_->VirtualScreen() : Rect{};
  std::lock_guard<std::mutex> lock(geometryLock_);
  clip_ = clip;
  return !clip.Empty();
}

bool SharedArea::RefreshMonitors() {
  monitorsList_.clear();
  monitorNames_.clear();
  std::vector<plat::MonitorInfo> monitors;
  if (!rootDC_ || !rootDC_->EnumerateMonitors(monitors)) return false;
  for (const auto& monitor : monitors) {
    monitorsList_.push_back(monitor.rect);
    monitorNames_.push_back(monitor.name);
  }
  CheckChosenMonitor();
  return !monitorsList_.empty();
}

void SharedArea::CheckChosenMonitor() {
  if (!chosenMonitor_ || sharedMonitors_.size() != 1 || sharedMonitors_[0] >= monitorNames_.size()) return;
  const std::string& now = monitorNames_[sharedMonitors_[0]];
  if (now == *chosenMonitor_) return;
  // Reported once; what the index names from now on is what a later
  // choice of it means.
  chosenMonitorLost_ = true;
  chosenMonitor_ = now;
}

bool SharedArea::IsValidWindow(WindowId window) {
  plat::IWindowSystem* windows = Windows();
  // A window that ended is not the one shared, even when a new window
  // has taken its id since.
  if (windows == nullptr || !windows->IsWindow(window) || windows->WasDestroyed(window)) {
    Log(norv::log::DEBUG, "IsValidWindow failed: !IsWindow");
    return false;
  }
  // Only a top-level window can be shared; a child of one moves with it
  // and has no frame or stacking place of its own.
  if (!windows->IsTopLevel(window)) {
    Log(norv::log::DEBUG, "IsValidWindow failed: !IsTopLevel");
    return false;
  }
  if (!windows->HasVisibleStyle(window)) {
    Log(norv::log::DEBUG, "IsValidWindow failed: !isVisible");
    return false;
  }
  for (int attempt = 0; attempt <= kValidWindowRetries; ++attempt) {
    if (attempt > 0) {
      sleep_(kValidWindowWait);
      Log(norv::log::DEBUG,
          "::IsRectEmpty(&r) && !::IsIconic(hWnd) failed %d times retry after 100 ms: ", attempt);
    }
    Rect r;
    if (!windows->GetWindowRect(window, r)) {
      Log(norv::log::DEBUG, "IsValidWindow failed: !GetWindowRect");
      return false;
    }
    if (ClipToScreen(r)) return true;
    if (windows->IsIconic(window)) return true;
  }
  Log(norv::log::DEBUG, "IsValidWindow failed: ::IsRectEmpty(&r) && !::IsIconic(hWnd)");
  return false;
}

bool SharedArea::setSharedWnd(WindowId window) {
  LogDebug("SharedArea::setSharedWnd %d", static_cast<int>(window));
  if (plat::IWindowSystem* windows = Windows()) windows->WatchDestruction(window);
  if (!IsValidWindow(window)) {
    LogError("IsValidWindow(shared_window) Failed");
    return false;
  }
  ClearShare();
  SetRootDC(openScreen_());
  shared_window_ = window;
  const bool refreshed = RefreshMonitors();
  m_UpdateAreaHandler = &SharedArea::WindowUpdateArea;
  return refreshed && !monitorsList_.empty();
}

bool SharedArea::setSharedMonitor(unsigned index) {
  LogDebug("SharedArea::setSharedMonitor %d", index);
  // The same monitor set again after the screen changed must still be the
  // one chosen, not whichever now has its index.
  std::optional<std::string> chosen;
  bool lost = false;
  if (sharedMonitors_.size() == 1 && sharedMonitors_[0] == index) {
    chosen = chosenMonitor_;
    lost = chosenMonitorLost_;
  }
  ClearShare();
  SetRootDC(openScreen_());
  bool added = false;
  if (RefreshMonitors() && index < monitorsList_.size()) {
    sharedMonitors_.push_back(index);
    chosenMonitor_ = chosen ? *chosen : monitorNames_[index];
    chosenMonitorLost_ = lost;
    CheckChosenMonitor();
    added = true;
  }
  m_UpdateAreaHandler = &SharedArea::MonitorsUpdateArea;
  return added;
}

bool SharedArea::setSharedMonitors(std::vector<unsigned> indexes) {
  LogDebug("SharedArea::setSharedMonitors %d", static_cast<int>(indexes.size()));
  ClearShare();
  SetRootDC(openScreen_());
  const bool refreshed = RefreshMonitors();
  if (refreshed) {
    for (unsigned index : indexes) {
      if (index >= monitorsList_.size()) return false;
      sharedMonitors_.push_back(index);
    }
  }
  m_UpdateAreaHandler = &SharedArea::MonitorsUpdateArea;
  return refreshed;
}

bool SharedArea::setSharedArea(WindowId window) {
  LogDebug("SharedArea::setSharedArea %d", static_cast<int>(window));
  if (plat::IWindowSystem* windows = Windows()) windows->WatchDestruction(window);
  if (!IsValidWindow(window)) {
    LogError("IsValidWindow(shared_area_wnd) Failed");
    return false;
  }
  ClearShare();
  areaWindow_ = window;
  SetRootDC(openScreen_());
  const bool refreshed = RefreshMonitors();
  m_UpdateAreaHandler = &SharedArea::SharedAreaUpdateArea;
  return refreshed && !monitorsList_.empty();
}

bool SharedArea::SetShare(int kind, WindowId window) {
  if (kind >= IGUI::MONITOR_FIRST && kind <= IGUI::MONITOR_LAST) {
    return setSharedMonitor(static_cast<unsigned>(kind));
  }
  if (kind == IGUI::ALL_MONITORS) {
    int count = 0;
    if (rootDC_ && rootDC_->Alive()) {
      count = rootDC_->MonitorCount();
    } else if (auto screen = openScreen_ ? openScreen_() : nullptr) {
      count = screen->MonitorCount();
    }
    std::vector<unsigned> indexes;
    for (int i = count - 1; i >= 0; --i) indexes.push_back(static_cast<unsigned>(i));
    return setSharedMonitors(std::move(indexes));
  }
  if (kind == IGUI::APPLICATION) return setSharedWnd(window);
  if (kind == IGUI::USER_AREA) return setSharedArea(window);
  return false;
}

SharedArea::Status SharedArea::WindowUpdateArea(Rect& r) {
  return SteadyWindowArea(shared_window_, &SharedArea::ReadWindowArea, r);
}

SharedArea::Status SharedArea::SteadyWindowArea(WindowId window, Handler read, Rect& r) {
  // A window manager that restarts takes the window out of its frame and
  // destroys the frame; the new one puts it into a frame it places and
  // shows only afterwards. Met during the read, either looks like a closed
  // window or gives a frame's place before it is placed. A place read while
  // the window stayed on the screen, neither unmapped nor moved to another
  // parent, is the window's.
  plat::IWindowSystem* windows = Windows();
  const std::uint64_t connection = windowsOpened_;
  const bool shown = windows != nullptr && windows->IsVisible(window);
  const std::uint64_t moves = shown ? windows->Moves(window) : 0;
  const std::size_t logged = pending_.size();
  const Status status = (this->*read)(r);
  if (status == IDesktopCapture::uas_app_minimized) return status;
  Rect own;
  const bool framed = status != IDesktopCapture::uas_ok || Framed(window, own);
  const bool steady = shown && windowsOpened_ == connection && windows_ &&
                      windows_->IsVisible(window) && windows_->Moves(window) == moves;
  if (steady) {
    if (status != IDesktopCapture::uas_ok) return status;
    // Between the old window manager and the new one the window sits at
    // the root, at its frame's corner: the share keeps the frame's area
    // while the window lies within it.
    Rect within;
    if (!framed && lastFramed_ && plat::IntersectRect(within, own, lastWindowArea_) && within == own) {
      r = lastWindowArea_;
    } else {
      lastWindowArea_ = r;
      lastFramed_ = framed;
    }
    return status;
  }
  if (lastWindowArea_.Empty() || !BetweenFrames(window)) return status;
  // Until it is back on the screen, the share stays where the window was;
  // what the read met on the way tells of the move, not of the window.
  if (deferLog_) pending_.resize(logged);
  r = lastWindowArea_;
  Log(norv::log::DEBUG, "SharedArea: the shared window is between frames; its last area stays");
  return IDesktopCapture::uas_ok;
}

SharedArea::Status SharedArea::ReadWindowArea(Rect& r) {
  if (!IsValidWindow(shared_window_)) {
    Log(norv::log::DEBUG, "IDesktopCapture::uas_failed IsValidWindow(shared_window_)");
    return IDesktopCapture::uas_app_closed;
  }
  if (windows_->IsIconic(shared_window_)) {
    Log(norv::log::DEBUG, "IDesktopCapture::uas_failed IsIconic(shared_window_)");
    return IDesktopCapture::uas_app_minimized;
  }
  std::vector<std::string> errors;
  const bool found = GetWindowRectEx(*windows_, shared_window_, r, &errors);
  for (const auto& error : errors) Log(norv::log::ERROR, "%s", error.c_str());
  return found ? IDesktopCapture::uas_ok : IDesktopCapture::uas_failed;
}

bool SharedArea::Framed(WindowId window, Rect& own) {
  // own: the window's own rectangle, its edges inclusive as the share's.
  Rect client;
  plat::Point origin{0, 0};
  if (windows_->IsFramed(window) || !windows_->GetClientRect(window, client) ||
      !windows_->ClientToScreen(window, origin)) {
    return true;
  }
  own = Rect{origin.x, origin.y, origin.x + client.right - 1, origin.y + client.bottom - 1};
  return false;
}

bool SharedArea::BetweenFrames(WindowId window) {
  // Only the window's own end, its client withdrawing it or its
  // minimising take it off the screen for good; a window manager moving it
  // keeps it a top-level window that is meant to be shown.
  plat::IWindowSystem* windows = Windows();
  return windows != nullptr && windows->IsWindow(window) && !windows->WasDestroyed(window) &&
         windows->IsTopLevel(window) && !windows->IsIconic(window) && !windows->IsWithdrawn(window);
}

SharedArea::Status SharedArea::MonitorsUpdateArea(Rect& r) {
  Log(norv::log::DEBUG, "MonitorsUpdateArea");
  for (unsigned index : sharedMonitors_) {
    if (index >= monitorsList_.size()) {
      Log(norv::log::ERROR, "MonitorsUpdateArea Failed not in the monitors list");
      return IDesktopCapture::uas_failed;
    }
    plat::UnionRect(r, r, monitorsList_[index]);
  }
  return IDesktopCapture::uas_ok;
}

SharedArea::Status SharedArea::SharedAreaUpdateArea(Rect& r) {
  Log(norv::log::DEBUG, "SharedAreaUpdateArea");
  return SteadyWindowArea(areaWindow_, &SharedArea::ReadUserArea, r);
}

SharedArea::Status SharedArea::ReadUserArea(Rect& r) {
  if (!IsValidWindow(areaWindow_)) {
    Log(norv::log::ERROR, "IDesktopCapture::uas_failed IsValidWindow");
    return IDesktopCapture::uas_failed;
  }
  Rect client;
  if (!windows_->GetClientRect(areaWindow_, client)) {
    Log(norv::log::ERROR, "IDesktopCapture::uas_failed GetClientRect");
    return IDesktopCapture::uas_failed;
  }
  --client.right;
  --client.bottom;
  plat::Point origin{client.left, client.top};
  if (!windows_->ClientToScreen(areaWindow_, origin)) {
    Log(norv::log::ERROR, "IDesktopCapture::uas_failed ClientToScreen");
    return IDesktopCapture::uas_failed;
  }
  r = Rect{client.left + origin.x, client.top + origin.y, client.right + origin.x,
           client.bottom + origin.y};
  return IDesktopCapture::uas_ok;
}

SharedArea::Status SharedArea::FailedUpdateArea(Rect&) { return IDesktopCapture::uas_failed; }

SharedArea::Status SharedArea::UpdateArea(bool paused) {
  Status status;
  {
    std::unique_lock<std::mutex> lock(UpdateLock(), std::defer_lock);
    try {
      lock.lock();
    } catch (const std::system_error&) {
      LogError("IDesktopCapture::uas_failed update lock");
      return IDesktopCapture::uas_failed;
    }
    // Log lines wait until the lock is given back.
    deferLog_ = true;
    status = UpdateAreaLocked(paused);
    deferLog_ = false;
  }
  std::vector<std::pair<int, std::string>> lines;
  lines.swap(pending_);
  for (auto& line : lines) {
    norv::log::LogEngine::DispatchToInstance(line.first, norv::log::GENERAL, std::move(line.second));
  }
  return status;
}

SharedArea::Status SharedArea::Reconnect() {
  Log(norv::log::ERROR, "SharedArea: the X connection was lost");
  windows_.reset();
  rootDC_.reset();
  const bool windowsBack = Windows() != nullptr;
  SetRootDC(openScreen_ ? openScreen_() : nullptr);
  if (windowsBack && RefreshMonitors()) return IDesktopCapture::uas_dc_changed;
  Log(norv::log::ERROR, "IDesktopCapture::uas_failed monitorsList_.Refresh");
  return IDesktopCapture::uas_failed;
}

SharedArea::Status SharedArea::UpdateAreaLocked(bool paused) {
  Rect r;
  if (m_UpdateAreaHandler == nullptr) {
    Log(norv::log::DEBUG, "IDesktopCapture::uas_failed !m_UpdateAreaHandler");
    return IDesktopCapture::uas_failed;
  }
  // A broken connection would make every window look closed; the caller
  // rebuilds on the fresh one instead.
  if (!rootDC_ || !rootDC_->Alive() ||
      ((shared_window_ != 0 || areaWindow_ != 0) && windows_ && !windows_->Alive())) {
    return Reconnect();
  }
  if (chosenMonitorLost_ && !paused) {
    chosenMonitorLost_ = false;
    Log(norv::log::ERROR, "MonitorsUpdateArea Failed not in the monitors list");
    return IDesktopCapture::uas_failed;
  }
  const Status status = (this->*m_UpdateAreaHandler)(r);
  if (paused && status != IDesktopCapture::uas_app_closed) {
    SetArea(kPausedArea);
    Log(norv::log::DEBUG, "IDesktopCapture::uas_ok paused");
    return IDesktopCapture::uas_ok;
  }
  if (status != IDesktopCapture::uas_ok) return status;
  if (!ClipToScreen(r)) {
    Log(norv::log::DEBUG, "IDesktopCapture::uas_failed IsRectEmpty(&r)");
    return IDesktopCapture::uas_failed;
  }
  if (r.Width() > kMaxAreaSide || r.Height() > kMaxAreaSide) {
    Log(norv::log::ERROR, "IDesktopCapture::uas_failed area of %lldx%lld pixels is too large",
        static_cast<long long>(r.Width()), static_cast<long long>(r.Height()));
    return IDesktopCapture::uas_failed;
  }
  SetArea(r);
  ComputeHoles();
  return IDesktopCapture::uas_ok;
}

void SharedArea::ComputeHoles() {
  holes_.clear();
  if (monitorsList_.empty()) return;
  const Rect area = GetArea();
  RectPieceList pieces{RectPiece{area, 0, 0}};
  if (shared_window_ != 0 || areaWindow_ != 0) {
    for (const auto& monitor : monitorsList_) {
      Rect common;
      plat::IntersectRect(common, monitor, area);
      SubtractFromPieces(common, pieces);
    }
  } else {
    for (unsigned index : sharedMonitors_) {
      if (index < monitorsList_.size()) SubtractFromPieces(monitorsList_[index], pieces);
    }
  }
  for (const auto& piece : pieces) {
    if (piece.cut == 0) holes_.push_back(piece.rect);
  }
}

SharedArea::Status SharedArea::reinit() {
  if (RefreshMonitors()) {
    if (updateClipRect()) return IDesktopCapture::uas_ok;
    LogError("IDesktopCapture::uas_failed updateClipRect");
    return IDesktopCapture::uas_failed;
  }
  LogError("monitorsList_.Refresh failed");
  SetRootDC(openScreen_ ? openScreen_() : nullptr);
  if (rootDC_) {
    LogDebug("SetRootDC(GetDC(0)) OK");
    if (RefreshMonitors()) {
      LogDebug("monitorsList_.Refresh OK");
      // The window queries went over the same server; start them afresh too.
      if (windows_ && !windows_->Alive()) windows_.reset();
      return IDesktopCapture::uas_dc_changed;
    }
    LogError("monitorsList_.Refresh retry failed");
  } else {
    LogError("SetRootDC(GetDC(0)) failed");
  }
  LogError("IDesktopCapture::uas_failed monitorsList_.Refresh");
  return IDesktopCapture::uas_failed;
}

Rect SharedArea::GetArea() {
  std::lock_guard<std::mutex> lock(geometryLock_);
  return area_;
}

void SharedArea::SetArea(const Rect& area) {
  std::lock_guard<std::mutex> lock(geometryLock_);
  area_ = area;
}

Rect SharedArea::Clip() const {
  std::lock_guard<std::mutex> lock(geometryLock_);
  return clip_;
}

bool SharedArea::ClipToScreen(Rect& r) { return plat::IntersectRect(r, r, Clip()); }

void SharedArea::ToGLCoords(Rect& r) {
  const Rect clip = Clip();
  r.left -= clip.left;
  r.right -= clip.left;
  r.top = clip.bottom - r.top;
  r.bottom = clip.bottom - r.bottom;
}

void SharedArea::ToAbsolute(int& x, int& y) {
  AreaToScreen(x, y);
  const Rect clip = Clip();
  // 64 bits: a point far right times 65535 leaves 32 bits; a screen one
  // pixel wide or high has no span to divide by.
  const std::int64_t spanX = clip.Width() - 1;
  const std::int64_t spanY = clip.Height() - 1;
  x = spanX > 0 ? static_cast<int>((std::int64_t{x} - clip.left) * 65535 / spanX) : 0;
  y = spanY > 0 ? static_cast<int>((std::int64_t{y} - clip.top) * 65535 / spanY) : 0;
}

void SharedArea::AreaToScreen(int& x, int& y) {
  const Rect area = GetArea();
  x += area.left;
  y += area.top;
}

void SharedArea::ScreenToArea(int& x, int& y) {
  const Rect area = GetArea();
  x -= area.left;
  y -= area.top;
}
bool SharedArea::IsNorvShared() {
  if (shared_window_ == 0) return false;
  static const plat::ProcessId self = getpid();
  plat::IWindowSystem* windows = Windows();
  const plat::ProcessId process = windows != nullptr ? windows->WindowProcess(shared_window_) : 0;
  LogDebug("SharedArea::IsNorvShared() GetWindowThreadProcessId %d norvproc_id %d ",
           static_cast<int>(process), static_cast<int>(self));
  return process == self;
}
