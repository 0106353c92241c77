#pragma once
// A host window of the widget kit for tests: the bar's background picture
// (498 x 120, shown 498 x 130 as the control bar does), widgets made by the
// test, and widgets that write what happens to them into one shared log.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/fancygui/DebugOutput.h"
#include "gui/fancygui/FancyGui.h"
#include "gui/fancygui/VirtualWnd.h"

namespace fancytest {

constexpr int kBarBackground = 179;
// Shown in states 1 and 2, hidden in 3.
constexpr int kShownList[] = {1, 1, 1, 3, 0};

class TestBar : public WTL::FancyGui {
 public:
  using Maker = std::function<void(TestBar& bar, std::vector<std::shared_ptr<VirtualWnd>>& children)>;

  explicit TestBar(WTL::TimerFactory timers = {}, Maker maker = {})
      : FancyGui(std::move(timers)), maker_(std::move(maker)) {}
  ~TestBar() override { DestroyWindow(); }

  bool expanded = false;
  int collapses = 0;
  int widgetsCreated = 0;
  int destroyed = 0;

  void Expand() { expanded = true; }
  using FancyGui::OnMouseEnter;

 protected:
  void LoadBackground(Bitmap& bitmap) override {
    auto picture = LoadBitmapFromResource(kBarBackground, "PNG", 0);
    bitmap = picture ? *picture : Bitmap();
  }
  bool IsExpanded() override { return expanded; }
  void SetExpanded(bool on) override {
    if (!on && expanded) ++collapses;
    expanded = on;
  }
  void CreateWidgets(std::vector<std::shared_ptr<VirtualWnd>>& children) override {
    if (maker_) maker_(*this, children);
  }
  void OnWidgetsCreated() override { ++widgetsCreated; }
  void OnDestroyWindow() override { ++destroyed; }
  int GetAutoHideDelay() override { return 1000; }
  int GetExpandedTimeout() override { return 5000; }
  void AdjustSize(plat::ui::Size& size) override { size.h += 10; }

 private:
  Maker maker_;
};

// A widget that fills its rectangle with one colour and logs its events as
// "<name>:<event>".
class LoggingWidget : public WTL::FancyGui::VirtualWnd {
 public:
  LoggingWidget(std::string name, plat::Rect area, std::vector<std::string>& log, bool clickable = true,
                const int* displayList = kShownList, std::uint32_t color = 0xFF0000FF)
      : VirtualWnd(displayList), name_(std::move(name)), log_(log), clickable_(clickable), color_(color) {
    rect = area;
  }
  void OnMouseHover() override { Log("hover"); }
  void OnMouseLeaveWindow() override { Log("leavewindow"); }
  void OnLButtonDown() override { Log("down"); }
  void OnLButtonUp() override { Log("up"); }
  void OnClick() override { Log("click"); }
  void OnReleaseOutside() override { Log("releaseoutside"); }
  bool IsClickable() override { return clickable_; }
  void OnMouseEnter() override { Log("enter"); }
  void OnMouseLeave(std::shared_ptr<VirtualWnd>) override { Log("leave"); }
  void Draw(WTL::Canvas& context) override {
    ++draws;
    for (int y = rect.top; y < rect.bottom && y < context.bitmap->height; ++y) {
      for (int x = rect.left; x < rect.right && x < context.bitmap->width; ++x) context.bitmap->At(x, y) = color_;
    }
  }
  int draws = 0;

 private:
  void Log(const char* what) { log_.push_back(name_ + ":" + what); }
  std::string name_;
  std::vector<std::string>& log_;
  bool clickable_;
  std::uint32_t color_;
};

// Keeps the kit's debug lines for one test's life.
class DebugCapture {
 public:
  DebugCapture() {
    WTL::SetDebugSink([this](const std::string& line) { lines.push_back(line); });
  }
  ~DebugCapture() { WTL::SetDebugSink({}); }
  bool Has(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

}  // namespace fancytest
