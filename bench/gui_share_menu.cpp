// Building the tray's share menu as the user opens it while sharing: the
// desktop's top-level windows listed in one pass over their properties
// (title, class, state and the 16 x 16 icon from _NET_WM_ICON), the
// shareable test on what that pass read, then the items built; with 50
// windows of another client under openbox, against `wmctrl -l` on the same
// display in the same run. Every read asks the X server only, so a hung
// client can't hold the menu up.
//
// BM_ShareMenuVerdict alternates one menu and one `wmctrl -l` per iteration,
// so that the machine's load weighs on both alike; each repetition reports
// the ratio of their medians, and the last line the median of those ratios
// against the target of 2x:
//   taskset -c 6,7 build/bench/bench_gui_share_menu 2>/dev/null | tail -1

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DesktopWindows.h"
#include "VerdictMain.h"
#include "app/TrayServices.h"
#include "gui/TrayGui.h"
#include "platform/Window.h"
#include "support/NullGuiController.h"

namespace {

using bench::DesktopPopulated;
using bench::DesktopServer;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 2.0;
constexpr int kPairs = 15;
constexpr int kRepetitions = 9;

// The number of applications the menu offers.
std::size_t Applications(const std::vector<plat::ui::MenuItem>& items) {
  for (const auto& item : items) {
    if (item.text == "Applications") return item.submenu.size();
  }
  return 0;
}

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
      listed = Applications(items);
      benchmark::DoNotOptimize(items.data());
    }
    state.counters["applications"] = static_cast<double>(listed);
  }
  plat::ui::CloseThreadDisplay();
}
BENCHMARK(BM_BuildShareMenu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WmctrlList(benchmark::State& state) { bench::WmctrlList(state); }
BENCHMARK(BM_WmctrlList)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<double>& Ratios() {
  static std::vector<double> ratios;
  return ratios;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ShareMenuVerdict(benchmark::State& state) {
  if (!DesktopPopulated()) {
    state.SkipWithError("no server or windows");
    return;
  }
  plat::ui::SetDisplayName(DesktopServer().display());
  std::vector<double> menu, wmctrl;
  std::size_t listed = 0;
  {
    GUI gui(std::make_shared<testsupport::NullGuiController>(), MakeTrayServices());
    gui.OnSharingEvent(IGUI::SHARING_STARTED);
    std::string out;
    for (auto _ : state) {
      const auto start = Clock::now();
      const auto items = gui.CurrentMenu(true, true, false);
      const auto built = Clock::now();
      if (DesktopServer().Run({"wmctrl", "-l"}, &out) != 0) {
        state.SkipWithError("wmctrl failed");
        break;
      }
      const auto listedByWmctrl = Clock::now();
      listed = Applications(items);
      menu.push_back(std::chrono::duration<double, std::milli>(built - start).count());
      wmctrl.push_back(std::chrono::duration<double, std::milli>(listedByWmctrl - built).count());
    }
  }
  plat::ui::CloseThreadDisplay();
  if (menu.empty()) return;
  const double ratio = Median(menu) / Median(wmctrl);
  state.counters["menu_ms"] = Median(menu);
  state.counters["wmctrl_ms"] = Median(wmctrl);
  state.counters["ratio"] = ratio;
  state.counters["applications"] = static_cast<double>(listed);
  Ratios().push_back(ratio);
}
BENCHMARK(BM_ShareMenuVerdict)->UseRealTime()->Iterations(kPairs)->Repetitions(kRepetitions);

// "verdict: share menu 0.62x `wmctrl -l` on 50 windows (9 repetitions
// 0.55..0.70); within 2x".
void PrintVerdict() {
  auto& ratios = Ratios();
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("verdict: share menu %.2fx `wmctrl -l` on %d windows (%zu repetitions %.2f..%.2f); %s\n", median,
              bench::kDesktopWindows, ratios.size(), ratios.front(), ratios.back(),
              median <= kTarget ? "within 2x" : "NOT within 2x");
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
