// A skinned button's redraw on a hover change (its picture and outline are
// looked up again at every draw) against a bare cairo paint of the same
// decoded picture, and against decoding the pair at every draw as a
// button skin would without the kept decoded pictures.

#include <benchmark/benchmark.h>

#include "gui/Skin.h"
#include "gui/fancygui/LoadBitmapFromResource.h"
#include "platform/Canvas.h"
#include "platform/Resources.h"
#include "platform/Shape.h"

namespace {

void Redraw(benchmark::State& state, const char* caption) {
  sswtl::CSkin skin(319, 313, 319, 314, 319, 315);
  skin.SetText(caption);
  plat::ui::Image canvas(140, 23);
  sswtl::DrawItem item;
  item.rect = plat::Rect{0, 0, 140, 23};
  item.canvas = &canvas;
  unsigned toggle = 0;
  for (auto _ : state) {
    item.state = (toggle ^= sswtl::kStateSelected);
    skin.DrawButton(item);
    benchmark::DoNotOptimize(canvas.pixels.data());
  }
}

void BM_SkinnedButtonRedraw(benchmark::State& state) { Redraw(state, ""); }
BENCHMARK(BM_SkinnedButtonRedraw);

void BM_SkinnedButtonRedrawWithCaption(benchmark::State& state) { Redraw(state, "Accept"); }
BENCHMARK(BM_SkinnedButtonRedrawWithCaption);

void BM_BareCairoPaint(benchmark::State& state) {
  const auto picture = LoadBitmapFromResource(313, "PNG", 0);
  plat::ui::Image canvas(140, 23);
  for (auto _ : state) {
    plat::ui::Canvas paint(canvas);
    paint.Picture(*picture, 0, 0, 140, 23);
    benchmark::DoNotOptimize(canvas.pixels.data());
  }
}
BENCHMARK(BM_BareCairoPaint);

void BM_DecodePairEveryDraw(benchmark::State& state) {
  for (auto _ : state) {
    auto picture = LoadBitmapFromResource(313, "PNG", 0);
    const auto bytes = plat::res::Get("BINARY", 319);
    auto region = plat::ui::RegionFromData(bytes.data, bytes.size);
    benchmark::DoNotOptimize(picture.get());
    benchmark::DoNotOptimize(region);
  }
}
BENCHMARK(BM_DecodePairEveryDraw);

}  // namespace
