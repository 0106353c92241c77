// The control bar on a private Xvfb: one redraw (composition and
// presentation) with its four text decorations, each of which measures and
// cuts its texts at every draw, against the same bar with its decorations
// taken off, in the same run. The shared window's title is long and outside
// ASCII, so the Sharing field cuts it.

#include <benchmark/benchmark.h>

#include <memory>

#include "gui/BarTestSupport.h"
#include "gui/WtlFancyGui.h"
#include "gui/fancygui/VirtualWnd.h"
#include "platform/Window.h"
#include "support/XvfbServer.h"

namespace {

testsupport::XvfbServer& Server() {
  static testsupport::XvfbServer server;
  return server;
}

void Redraws(benchmark::State& state, bool withTexts) {
  if (!Server().ok()) {
    state.SkipWithError(Server().error().c_str());
    return;
  }
  plat::ui::SetDisplayName(Server().display());
  {
    bartest::StandIns standIns;
    standIns.gui.SetController("Zo\xC3\xAB M\xC3\xBCller-\xC3\x96zt\xC3\xBCrk");
    standIns.titles->titles[0x600001] =
        "Entw\xC3\xBCrfe f\xC3\xBCr das n\xC3\xA4" "chste Quartal \xE2\x80\x93 Tabellen";
    standIns.gui.area = std::make_pair(IGUI::APPLICATION, 0x600001);
    auto bar = standIns.MakeBar();
    if (!bar) {
      state.SkipWithError("no bar window");
      return;
    }
    bar->SetState(IGUI::BAR_CONTROLLED);
    if (!withTexts) {
      for (const auto& child : bar->Children()) child->decorations.clear();
    }
    for (auto _ : state) {
      bar->needsRedraw = true;
      bar->Redraw();
      // A round trip: the picture has reached the server.
      benchmark::DoNotOptimize(plat::ui::Title(bar->window()));
    }
  }
  plat::ui::CloseThreadDisplay();
}

void BM_RedrawWithTexts(benchmark::State& state) { Redraws(state, true); }
BENCHMARK(BM_RedrawWithTexts)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RedrawWithoutDecorations(benchmark::State& state) { Redraws(state, false); }
BENCHMARK(BM_RedrawWithoutDecorations)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
