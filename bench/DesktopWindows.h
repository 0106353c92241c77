#pragma once
// A private Xvfb under openbox with 50 client windows, and `wmctrl -l` on
// it as the yardstick: the rig of the benchmarks that list the desktop's
// windows as the share menu does.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace bench {

constexpr int kDesktopWindows = 50;

inline testsupport::XvfbServer& DesktopServer() {
  static testsupport::XvfbServer server([] {
    testsupport::XvfbServer::Options options;
    options.windowManager = true;
    return options;
  }());
  return server;
}

// A 32 x 32 icon, as programs commonly offer: width, height, then ARGB.
inline std::vector<long> IconProperty(int seed) {
  std::vector<long> data{32, 32};
  for (int i = 0; i < 32 * 32; ++i) data.push_back(static_cast<long>(0xFF000000u | ((seed * 2654435761u + i) & 0xFFFFFF)));
  return data;
}

// The client windows, titled and given an icon each, made and mapped once
// for every benchmark of the program; false when the server or a window
// could not be made.
inline bool DesktopPopulated() {
  static std::unique_ptr<testsupport::XTestClient> client;
  static const bool ready = [] {
    if (!DesktopServer().ok()) return false;
    client = std::make_unique<testsupport::XTestClient>(DesktopServer().display());
    if (!client->ok()) return false;
    Display* display = client->display();
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    for (int i = 0; i < kDesktopWindows; ++i) {
      const auto window = client->Create({20 + i * 7, 20 + i * 5, 320, 200});
      if (!window) return false;
      const std::string title = "Document " + std::to_string(i) + " \u2013 Editor";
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

inline void WmctrlList(benchmark::State& state) {
  if (!DesktopPopulated()) {
    state.SkipWithError("no server or windows");
    return;
  }
  std::string out;
  for (auto _ : state) {
    if (DesktopServer().Run({"wmctrl", "-l"}, &out) != 0) {
      state.SkipWithError("wmctrl failed");
      break;
    }
  }
}

}  // namespace bench
