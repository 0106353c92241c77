// Listing the desktop's windows as the share menu does (title, class, state
// and a 16 x 16 icon of each of 100 client windows under openbox), against
// `wmctrl -l` on the same display in the same run. Reads ask the server
// only, so no client can hold the listing up. Runs on a private Xvfb.

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/TopLevelWindows.h"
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

// The client windows, made and mapped once for every benchmark; false when
// the server or a window could not be made.
bool Populated() {
  static std::unique_ptr<testsupport::XTestClient> client;
  static const bool ready = [] {
    if (!Server().ok()) return false;
    client = std::make_unique<testsupport::XTestClient>(Server().display());
    if (!client->ok()) return false;
    for (int i = 0; i < kWindows; ++i) {
      const auto window = client->Create({20 + i * 7, 20 + i * 5, 320, 200});
      if (!window) return false;
      const std::string title = "Document " + std::to_string(i) + " – Editor";
      XStoreName(client->display(), static_cast<Window>(window), title.c_str());
      if (!client->Map(window)) return false;
    }
    client->Sync();
    return true;
  }();
  return ready;
}

void BM_ShareMenuListing(benchmark::State& state) {
  if (!Populated()) {
    state.SkipWithError("no server or windows");
    return;
  }
  plat::ui::SetDisplayName(Server().display());
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto windows = plat::ui::EnumTopLevel();
    listed = windows.size();
    for (const auto& top : windows) benchmark::DoNotOptimize(plat::ui::WindowIcon(top.id, plat::ui::Size{16, 16}));
  }
  state.counters["windows"] = static_cast<double>(listed);
  plat::ui::CloseThreadDisplay();
}
BENCHMARK(BM_ShareMenuListing)->Unit(benchmark::kMillisecond)->UseRealTime();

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
