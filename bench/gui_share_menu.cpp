// Building the tray's share menu as the user opens it while sharing: the
// desktop's top-level windows enumerated, each one's title, class and state
// read for the shareable test and its 16 x 16 icon from _NET_WM_ICON, then
// the items built; with 100 windows of another client under openbox,
// against `wmctrl -l` on the same display in the same run. Every read asks
// the X server only, so a hung client can't hold the menu up.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/TrayServices.h"
#include "gui/IGuiController.h"
#include "gui/TrayGui.h"
#include "platform/Window.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace {

constexpr int kWindows = 100;

testsupport::XvfbServer& Server() {
  static testsupport::XvfbServer server([] {
    testsupport::XvfbServer::Options options;
    options.windowManager = true;
    return options;
  }());
  return server;
}

// A 32 x 32 icon, as programs commonly offer: width, height, then ARGB.
std::vector<long> IconProperty(int seed) {
  std::vector<long> data{32, 32};
  for (int i = 0; i < 32 * 32; ++i) data.push_back(static_cast<long>(0xFF000000u | ((seed * 2654435761u + i) & 0xFFFFFF)));
  return data;
}

bool Populated() {
  static std::unique_ptr<testsupport::XTestClient> client;
  static const bool ready = [] {
    if (!Server().ok()) return false;
    client = std::make_unique<testsupport::XTestClient>(Server().display());
    if (!client->ok()) return false;
    Display* display = client->display();
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    for (int i = 0; i < kWindows; ++i) {
      const auto window = client->Create({20 + i * 7, 20 + i * 5, 320, 200});
      if (!window) return false;
      const std::string title = "Document " + std::to_string(i) + " - Editor";
      XStoreName(display, static_cast<Window>(window), title.c_str());
      const auto data = IconProperty(i);
      XChangeProperty(display, static_cast<Window>(window), icon, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      if (!client->Map(window)) return false;
    }
    client->Sync();
    return true;
  }();
  return ready;
}

class NoController : public IGuiController {
 public:
  void PauseFromGui(bool) override {}
  void ResumeFromGui(bool) override {}
  void RequestResumeSharing() override {}
  void NotifyEnded() override {}
  void ClearEndWithLastConnection() override {}
  void NotifyGui() override {}
};

void BM_BuildShareMenu(benchmark::State& state) {
  if (!Populated()) {
    state.SkipWithError("no server or windows");
    return;
  }
  plat::ui::SetDisplayName(Server().display());
  {
    GUI gui(std::make_shared<NoController>(), MakeTrayServices());
    gui.OnSharingEvent(IGUI::SHARING_STARTED);
    std::size_t listed = 0;
    for (auto _ : state) {
      const auto items = gui.CurrentMenu(true, true, false);
      for (const auto& item : items) {
        if (item.text == "Applications") listed = item.submenu.size();
      }
      benchmark::DoNotOptimize(items.data());
    }
    state.counters["applications"] = static_cast<double>(listed);
  }
  plat::ui::CloseThreadDisplay();
}
BENCHMARK(BM_BuildShareMenu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WmctrlList(benchmark::State& state) {
  if (!Populated()) {
    state.SkipWithError("no server or windows");
    return;
  }
  std::string out;
  for (auto _ : state) {
    if (Server().Run({"wmctrl", "-l"}, &out) != 0) {
      state.SkipWithError("wmctrl failed");
      break;
    }
  }
}
BENCHMARK(BM_WmctrlList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
