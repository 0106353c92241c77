// Listing the desktop's windows as the share menu does (title, class, state
// and a 16 x 16 icon of each of 50 client windows under openbox, in one pass), against
// `wmctrl -l` on the same display in the same run. Reads ask the server
// only, so no client can hold the listing up. Runs on a private Xvfb.

#include <benchmark/benchmark.h>

#include "DesktopWindows.h"
#include "platform/TopLevelWindows.h"
#include "platform/Window.h"

namespace {

using bench::DesktopPopulated;
using bench::DesktopServer;

void BM_ShareMenuListing(benchmark::State& state) {
  if (!DesktopPopulated()) {
    state.SkipWithError("no server or windows");
    return;
  }
  plat::ui::SetDisplayName(DesktopServer().display());
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto windows = plat::ui::EnumTopLevel(plat::ui::Size{16, 16});
    listed = windows.size();
    benchmark::DoNotOptimize(windows.data());
  }
  state.counters["windows"] = static_cast<double>(listed);
  plat::ui::CloseThreadDisplay();
}
BENCHMARK(BM_ShareMenuListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WmctrlList(benchmark::State& state) { bench::WmctrlList(state); }
BENCHMARK(BM_WmctrlList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
