#pragma once
// Stand-ins for what the control bar talks to: a GUI shell that records the
// calls the bar makes and answers the shared area the test sets, a
// controller that records the bar's requests and keeps the pending answer of
// the attendee-list request, and window titles the test gives. The calls
// land in one list, in order; the bar calls from its GUI thread, the
// controller's answer may come from another.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/IGUI.h"
#include "gui/IGuiController.h"
#include "gui/WtlFancyGui.h"
#include "gui/fancygui/FakeHostTimers.h"
#include "platform/WindowInfoSource.h"
#include "support/NullGuiController.h"

namespace bartest {

class Calls {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool Has(const std::string& call) const {
    for (const auto& c : All()) {
      if (c == call) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeGui : public IGUI {
 public:
  explicit FakeGui(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

  // What GetSharedArea answers; nothing: it reports none.
  std::optional<std::pair<SharedArea, WindowHandle>> area;
  std::string controller;  // the remote controller's name, "" when nobody
  std::string sharer = "Sharer";

  std::string DisplayedName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return controller.empty() ? sharer : controller;
  }
  bool HasController() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !controller.empty();
  }
  void SetController(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    controller = name;
  }

  void Close() override {}
  void Run(CommandLineOptions*) override {}
  void SetSharedArea(SharedArea a, WindowHandle w) override {
    calls_->Add("gui.SetSharedArea(" + std::to_string(a) + "," + std::to_string(w) + ")");
    area = std::make_pair(a, w);
  }
  bool GetSharedArea(SharedArea* a, WindowHandle* w) override {
    if (!area) return false;
    *a = area->first;
    *w = area->second;
    return true;
  }
  void ShowShareMenu(int x, int y, WindowHandle owner) override {
    calls_->Add("gui.ShowShareMenu(" + std::to_string(x) + "," + std::to_string(y) + "," +
                (owner ? "bar" : "none") + ")");
  }
  void Pause() override { calls_->Add("gui.Pause"); }
  void Resume() override { calls_->Add("gui.Resume"); }

 private:
  std::shared_ptr<Calls> calls_;
  std::mutex mutex_;
};

class FakeController : public testsupport::NullGuiController {
 public:
  explicit FakeController(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

  void RequestControllerList(ControllerListHandler onReply) override {
    calls_->Add("controller.RequestControllerList");
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = std::move(onReply);
  }
  void ClearCallbacks() override {
    calls_->Add("controller.ClearCallbacks");
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = nullptr;
  }
  void RequestStopSharing() override { calls_->Add("controller.RequestStopSharing"); }
  void SetRemoteController(const std::string& name) override {
    calls_->Add("controller.SetRemoteController(" + name + ")");
  }
  void RequestDisableRemoteControl() override { calls_->Add("controller.RequestDisableRemoteControl"); }
  void ScheduleCapture() override { calls_->Add("controller.ScheduleCapture"); }

  // Answers the pending request as the web UI would; false when none waits.
  bool Answer(const ControllerListReply& reply) {
    ControllerListHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler.swap(pending_);
    }
    if (!handler) return false;
    handler(reply);
    return true;
  }
  // The pending answer, kept past ClearCallbacks as a late reply would be.
  ControllerListHandler PeekPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
  }

 private:
  std::shared_ptr<Calls> calls_;
  std::mutex mutex_;
  ControllerListHandler pending_;
};

class FixedTitles : public plat::IWindowInfoSource {
 public:
  std::map<plat::WindowHandle, std::string> titles;
  bool Info(plat::WindowHandle, plat::WindowInfo&) override { return false; }
  std::optional<std::string> Title(plat::WindowHandle window) override {
    auto it = titles.find(window);
    if (it == titles.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> ClassName(plat::WindowHandle) override { return std::nullopt; }
};

// The services of a bar over these stand-ins.
inline sswtl::WtlFancyGui::Services MakeServices(FakeGui& gui, std::shared_ptr<IGuiController> controller,
                                                 std::shared_ptr<FixedTitles> titles, int primary = 0) {
  sswtl::WtlFancyGui::Services services;
  services.gui = &gui;
  services.controller = std::move(controller);
  services.displayedName = [&gui] { return gui.DisplayedName(); };
  services.hasController = [&gui] { return gui.HasController(); };
  services.primaryMonitorIndex = [primary] { return primary; };
  services.windows = std::move(titles);
  return services;
}

// Every stand-in at once, and bars over them whose timers stand still
// until the test moves the clock.
struct StandIns {
  fancytest::FakeClock clock;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  FakeGui gui{calls};
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>(calls);
  std::shared_ptr<FixedTitles> titles = std::make_shared<FixedTitles>();

  // Hidden, in state 0; null when no window can be made.
  std::unique_ptr<sswtl::WtlFancyGui> MakeBar(int primary = 0) {
    return sswtl::MakeWtlFancyGui(MakeServices(gui, controller, titles, primary), 0, clock.Factory());
  }
};

}  // namespace bartest
