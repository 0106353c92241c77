// Building the tray's share menu as the user opens it while sharing: the
// desktop's top-level windows enumerated, each one's title, class and state
// read for the shareable test and its 16 x 16 icon from _NET_WM_ICON, then
// the items built; with 100 windows of another client under openbox,
// against `wmctrl -l` on the same display in the same run. Every read asks
// the X server only, so a hung client can't hold the menu up.

#include <benchmark/benchmark.h>

#include <memory>

#include "DesktopWindows.h"
#include "app/TrayServices.h"
#include "gui/TrayGui.h"
#include "platform/Window.h"
#include "support/NullGuiController.h"

namespace {

using bench::DesktopPopulated;
using bench::DesktopServer;

void BM_BuildShareMenu(benchmark::State& state) {
  if (!DesktopPopulated()) {
    state.SkipWithError("no server or windows");
    return;
  }
  plat::ui::SetDisplayName(DesktopServer().display());
  {
    GUI gui(std::make_shared<testsupport::NullGuiController>(), MakeTrayServices());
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

void BM_WmctrlList(benchmark::State& state) { bench::WmctrlList(state); }
BENCHMARK(BM_WmctrlList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
