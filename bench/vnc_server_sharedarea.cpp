// The cost of keeping a shared window's area current: SharedArea::UpdateArea
// for an 801x601 window with 20 windows stacked above it (of another
// client, or of its own client, which must all be looked at), against the
// least any implementation asks of the X server for that: one XQueryTree of
// the root and one XGetWindowAttributes per window above, in the same run.
// Runs on a private Xvfb. Reports microseconds per call.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/XConnection.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"
#include "vnc_server/SharedArea.h"

// After the project's headers: Xlib's macros would meet their names.
#include <X11/Xlib.h>

namespace {

constexpr int kAbove = 20;

struct Scene {
  testsupport::XvfbServer server;
  std::unique_ptr<testsupport::XTestClient> owner;
  std::unique_ptr<testsupport::XTestClient> other;
  testsupport::XTestClient::Window shared = 0;
  std::vector<testsupport::XTestClient::Window> above;
  std::unique_ptr<SharedArea> area;

  // ownClient: the windows above belong to the shared window's client.
  explicit Scene(bool ownClient) {
    if (!server.ok()) return;
    owner = std::make_unique<testsupport::XTestClient>(server.display());
    other = std::make_unique<testsupport::XTestClient>(server.display());
    shared = owner->Create({100, 100, 801, 601});
    owner->Map(shared);
    for (int i = 0; i < kAbove; ++i) {
      auto& client = ownClient ? *owner : *other;
      const auto window = client.Create({50 + 10 * i, 50 + 10 * i, 300, 200}, ownClient);
      client.Map(window);
      above.push_back(window);
    }
    area = SharedArea::ForDisplay(server.display());
    area->setSharedMonitor(0);
    area->setSharedWnd(shared);
  }
};

void UpdateArea(benchmark::State& state) {
  Scene scene(state.range(0) != 0);
  if (!scene.area || scene.area->UpdateArea(false) != IDesktopCapture::uas_ok) {
    state.SkipWithError("no Xvfb or no shared window");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(scene.area->UpdateArea(false));
}

void BareQueries(benchmark::State& state) {
  Scene scene(state.range(0) != 0);
  auto connection = plat::XConnection::Open(scene.server.display());
  if (!connection) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Display* display = connection->display();
  for (auto _ : state) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    if (children != nullptr) XFree(children);
    for (auto window : scene.above) {
      XWindowAttributes attributes;
      benchmark::DoNotOptimize(XGetWindowAttributes(display, window, &attributes));
    }
  }
}

}  // namespace

BENCHMARK(UpdateArea)->ArgName("own_client")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareQueries)->ArgName("own_client")->Arg(0)->Unit(benchmark::kMicrosecond);
