/*
 * Answers monitor and window queries from plain data in memory, so code written against the
 * platform interfaces can run without a display. The monitors are fixed at construction, while the
 * window data is public and may change between calls. Window state lives in two containers: the
 * stack holds the order and the map holds each window's properties. Add fills both, and erasing an
 * id from the map alone makes the window count as gone while its place in the stack remains.
 */
#pragma once
// Test doubles of the screen and the window system: fixed monitors and
// windows that a test arranges, with hooks where a test must step in.

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "platform/ScreenSource.h"
#include "platform/WindowSystem.h"

namespace testsupport {

class FakeScreenSource : public plat::IScreenSource {
 public:
  FakeScreenSource(plat::Rect screen, std::vector<plat::Rect> monitors)
      : screen_(screen), monitors_(std::move(monitors)) {}

  bool EnumerateMonitors(std::vector<plat::MonitorInfo>& out) override {
    out.clear();
    for (const auto& rect : monitors_) out.push_back(plat::MonitorInfo{rect, false, {}});
    return !out.empty();
  }
  plat::Rect VirtualScreen() override { return screen_; }
  int MonitorCount() override { return static_cast<int>(monitors_.size()); }
  int PrimaryMonitorIndex() override { return 0; }
  bool Alive() override { return true; }

 private:
  plat::Rect screen_;
  std::vector<plat::Rect> monitors_;
};

class FakeWindowSystem : public plat::IWindowSystem {
 public:
  struct Window {
    plat::Rect rect;
    bool visible = true;
    bool iconic = false;
    plat::ThreadId thread = 1;
    plat::ProcessId process = 1;
    std::vector<plat::Rect> region;  // empty: not shaped
  };

  // From the top down.
  std::vector<WindowId> stack;
  std::map<WindowId, Window> windows;
  // What FocusWindow answers.
  WindowId focus = 0;
  // Runs at each IsWindow, before the answer (a window may vanish here).
  std::function<void(WindowId)> onIsWindow;

  // Below the windows added before it.
  Window& Add(WindowId id, plat::Rect rect) {
    // Add each id once: a second call would stack it twice over a single map entry, and the
    // searches in Lower and Higher stop at the first.
    stack.push_back(id);
    Window& window = windows[id];
    window.rect = rect;
    // A std::map keeps references valid while other entries come and go, so a test may hold this
    // one until it erases the window.
    return window;
  }

  bool IsWindow(WindowId w) override {
    if (onIsWindow) onIsWindow(w);
    return windows.count(w) > 0;
  }
  bool IsTopLevel(WindowId w) override { return windows.count(w) > 0; }
  bool HasVisibleStyle(WindowId w) override {
    // The count test must come first, since operator[] would insert a default, visible window for
    // an unknown id. An iconic window keeps the style even when visible is false.
    return windows.count(w) > 0 && (windows[w].visible || windows[w].iconic);
  }
  bool IsVisible(WindowId w) override { return windows.count(w) > 0 && windows[w].visible; }
  bool IsIconic(WindowId w) override { return windows.count(w) > 0 && windows[w].iconic; }
  bool IsWithdrawn(WindowId w) override {
    return windows.count(w) > 0 && !windows[w].visible && !windows[w].iconic;
  }
  bool IsFramed(WindowId) override { return false; }
  bool GetWindowRect(WindowId w, plat::Rect& out) override {
    if (windows.count(w) == 0) return false;
    out = windows[w].rect;
    return true;
  }
  bool GetClientRect(WindowId w, plat::Rect& out) override {
    if (windows.count(w) == 0) return false;
    // There is no border: a window at {10, 20, 110, 70} has the client area {0, 0, 100, 50}, and
    // ClientToScreen just adds 10 and 20.
    out = plat::Rect{0, 0, windows[w].rect.right - windows[w].rect.left,
                     windows[w].rect.bottom - windows[w].rect.top};
    return true;
  }
  bool ClientToScreen(WindowId w, plat::Point& p) override {
    if (windows.count(w) == 0) return false;
    p.x += windows[w].rect.left;
    p.y += windows[w].rect.top;
    return true;
  }
  int GetRegionRects(WindowId w, std::vector<plat::Rect>& out) override {
    if (windows.count(w) == 0 || windows[w].region.empty()) return -1;
    // Appends without clearing, yet the count returned covers this window's rectangles alone.
    out.insert(out.end(), windows[w].region.begin(), windows[w].region.end());
    return static_cast<int>(windows[w].region.size());
  }
  WindowId TopSibling(WindowId) override { return stack.empty() ? 0 : stack.front(); }
  WindowId Lower(WindowId w, int& error) override {
    error = 0;
    auto it = std::find(stack.begin(), stack.end(), w);
    // Error 3 tells a vanished window from the bottom of the stack, which gives 0 with error 0.
    // Higher asks the stack alone.
    if (it == stack.end() || windows.count(w) == 0) {
      error = 3;
      return 0;
    }
    return ++it == stack.end() ? 0 : *it;
  }
  WindowId Higher(WindowId w, int& error) override {
    error = 0;
    auto it = std::find(stack.begin(), stack.end(), w);
    if (it == stack.end()) {
      error = 3;
      return 0;
    }
    return it == stack.begin() ? 0 : *(it - 1);
  }
  plat::ThreadId WindowThread(WindowId w) override {
    return windows.count(w) > 0 ? windows[w].thread : 0;
  }
  plat::ProcessId WindowProcess(WindowId w) override {
    return windows.count(w) > 0 ? windows[w].process : 0;
  }
  std::vector<WindowId> ThreadWindows(plat::ThreadId thread) override {
    std::vector<WindowId> out;
    for (WindowId w : stack)
      if (windows.count(w) > 0 && windows[w].thread == thread) out.push_back(w);
    return out;
  }
  WindowId DesktopWindow() override { return 1; }
  WindowId FocusWindow() override { return focus; }
  bool Alive() override { return true; }
};

}  // namespace testsupport
