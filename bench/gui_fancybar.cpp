// The widget kit's bar on a private Xvfb: one full composition (background,
// nine widgets, their text decorations) presented on the 498 x 130 layered
// window, one slide step (the back buffer presented again from a row
// offset), and, in the same run, a bare presentation of a 498 x 130 picture
// through the desktop layer as the reference.

#include <benchmark/benchmark.h>

#include <memory>

#include "gui/fancygui/Banner.h"
#include "gui/fancygui/Button.h"
#include "gui/fancygui/FancyGui.h"
#include "gui/fancygui/TextDecoration.h"
#include "platform/Window.h"
#include "support/XvfbServer.h"

namespace {

using WTL::FancyGui;

// Every widget below is given this same table. Its static storage keeps it valid for as long as a
// widget may point to it.
constexpr int kAlwaysShown[] = {1, 1, 0};

// Started on first use and then shared by all the benchmarks here, so its start-up falls in Ready,
// outside the timed loops.
testsupport::XvfbServer& Server() {
  static testsupport::XvfbServer server;
  return server;
}

// Ignores every request, so no timer set through it ever fires. The ticks in BM_SlideStep are
// therefore the ones its loop makes by hand.
class StillTimers : public WTL::IHostTimers {
 public:
  void Set(int, std::chrono::milliseconds) override {}
  void Kill(int) override {}
};

// Keeps the caption and value as bare pointers without copying, so the texts must outlive the
// label; the string literals passed below do.
class Label : public FancyGui::TextDecoration {
 public:
  Label(int x, int y, const char* caption, const char* value, int maxWidth)
      : TextDecoration(x, y), caption_(caption), value_(value), maxWidth_(maxWidth) {}
  std::uint32_t GetCaptionColor() override { return 0xEAE9E9; }
  std::uint32_t GetValueColor() override { return 0xEAE9E9; }
  int GetMaxWidth() override { return maxWidth_; }
  void GetCaption(std::string& caption) override { caption = caption_; }
  void GetValue(std::string& value) override { value = value_; }

 private:
  const char* caption_;
  const char* value_;
  int maxWidth_;
};

class BenchBar : public FancyGui {
 public:
  BenchBar() : FancyGui([](plat::ui::WindowId) { return std::make_unique<StillTimers>(); }) {}
  // Destroying the window here, while the object is still a BenchBar, lets calls made on the way
  // reach this class's overrides. In the base destructor they no longer would.
  ~BenchBar() override { DestroyWindow(); }

 protected:
  void LoadBackground(Bitmap& bitmap) override {
    auto picture = LoadBitmapFromResource(179, "PNG", 0);
    // If the resource can't be loaded, the bitmap stays as it was passed in.
    if (picture) bitmap = *picture;
  }
  void CreateWidgets(std::vector<std::shared_ptr<VirtualWnd>>& children) override {
    auto sharing = std::make_shared<Button>(this, 192, 191, 190, 0, 91, 0, kAlwaysShown);
    sharing->decorations.push_back(std::make_shared<Label>(12, 6, "Sharing:", "Primary Monitor", 152));
    auto controller = std::make_shared<Button>(this, 192, 191, 190, 0, 269, 0, kAlwaysShown);
    controller->decorations.push_back(
        std::make_shared<Label>(12, 6, "Controlled by:", "Zo\xC3\xAB M\xC3\xBCller-\xC3\x96zt\xC3\xBCrk", 152));
    // This one label is attached to all three banners made in the loop below, so they share its
    // text and width limit.
    auto state = std::make_shared<Label>(0, 5, "", "You are sharing your screen", 378);
    children.push_back(std::make_shared<Button>(this, 185, 184, 183, 185, 9, 0, kAlwaysShown));
    children.push_back(std::make_shared<Button>(this, 185, 184, 183, 185, 50, 0, kAlwaysShown));
    children.push_back(std::make_shared<Button>(this, 185, 184, 183, 185, 455, 0, kAlwaysShown));
    children.push_back(sharing);
    children.push_back(controller);
    // The three banners differ only in their picture; position, table and label are the same. With
    // five buttons and the last banner they make up the nine widgets.
    for (int picture : {196, 203, 195}) {
      auto banner = std::make_shared<Banner>(this, picture, 51, 39, kAlwaysShown);
      banner->decorations.push_back(state);
      children.push_back(banner);
    }
    children.push_back(std::make_shared<Banner>(this, 199, 460, 40, kAlwaysShown));
  }
  void OnWidgetsCreated() override {}
  void OnDestroyWindow() override {}
  int GetAutoHideDelay() override { return 1000; }
  int GetExpandedTimeout() override { return 5000; }
  // Adds 10 rows to the height it is given: 120 would become 130, the height BM_BarePresentation
  // uses.
  void AdjustSize(plat::ui::Size& size) override { size.h += 10; }
};

// Must succeed before a window is created, since it points the desktop layer at the private
// server. On false the error is already recorded and the caller just returns.
bool Ready(benchmark::State& state) {
  if (!Server().ok()) {
    state.SkipWithError(Server().error().c_str());
    return false;
  }
  plat::ui::SetDisplayName(Server().display());
  return true;
}

void BM_FullComposition(benchmark::State& state) {
  if (!Ready(state)) return;
  {
    // The inner scope destroys the bar, and with it the window, before the thread's display
    // connection is closed.
    BenchBar bar;
    bar.Create();
    bar.SetState(0);
    bar.SetState(1);
    for (auto _ : state) {
      // Set again before each Redraw, so that every pass asks for a new composition.
      bar.needsRedraw = true;
      bar.Redraw();
      // A round trip: the picture has reached the server.
      benchmark::DoNotOptimize(plat::ui::Title(bar.window()));
    }
  }
  plat::ui::CloseThreadDisplay();
}
// Wall time is used because the X server works in another process, whose share the CPU time of
// this one would miss.
BENCHMARK(BM_FullComposition)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SlideStep(benchmark::State& state) {
  if (!Ready(state)) return;
  {
    BenchBar bar;
    bar.Create();
    bar.SetState(0);
    bar.SetState(1);
    // The slide is started once, before timing, so the loop measures the steps alone.
    bar.StartHide();
    for (auto _ : state) {
      plat::ui::Message tick;
      tick.id = plat::ui::kMsgTimer;
      tick.wparam = FancyGui::kSlideTimer;
      // The tick goes straight to the handler, so neither the message queue nor a timer's interval
      // is part of the step's time.
      bar.OnMessage(bar.window(), tick);
      benchmark::DoNotOptimize(plat::ui::Title(bar.window()));
    }
  }
  plat::ui::CloseThreadDisplay();
}
BENCHMARK(BM_SlideStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

class NoMessages : public plat::ui::WindowHandler {
 public:
  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message&) override { return std::nullopt; }
};

void BM_BarePresentation(benchmark::State& state) {
  if (!Ready(state)) return;
  // Declared before the window is created and still alive when it is destroyed, because the window
  // is given a pointer to it.
  NoMessages handler;
  plat::ui::WindowSpec spec;
  spec.className = "Norv bench";
  spec.style = plat::ui::kStylePopup | plat::ui::kStyleLayered | plat::ui::kStyleVisible;
  spec.rect = plat::Rect{0, 0, 498, 130};
  const plat::ui::WindowId window = plat::ui::Create(spec, &handler);
  // Built once outside the loop, so filling the pixels is not measured.
  const Bitmap picture(498, 130, 0xC0202020);
  for (auto _ : state) {
    plat::ui::PresentArgb(window, picture, plat::Point{0, 0}, plat::ui::Size{498, 130});
    // The same round trip as in the other two benchmarks, so its cost is in all three results.
    benchmark::DoNotOptimize(plat::ui::Title(window));
  }
  plat::ui::Destroy(window);
  plat::ui::CloseThreadDisplay();
}
BENCHMARK(BM_BarePresentation)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
