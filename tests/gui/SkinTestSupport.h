#pragma once
// What the tests of the skinned controls share: a private Xvfb driven by
// xdotool while the test's own GUI loop runs (each xdotool step runs on a
// worker and the loop serves the windows until the step is done and the
// expected effect is seen), coverage comparison of outlines, and a plain
// window whose handler counts what reaches it.

#include <future>
#include <set>
#include <utility>

#include "platform/Shape.h"
#include "support/XTestSupport.h"

namespace skintest {

using plat::ui::Region;

// The pixels a region covers, so that two bandings of one outline compare equal.
inline std::set<std::pair<int, int>> Coverage(const Region& region) {
  std::set<std::pair<int, int>> pixels;
  for (const auto& r : region) {
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) pixels.emplace(x, y);
    }
  }
  return pixels;
}

struct CountingHandler : plat::ui::WindowHandler {
  int paints = 0;
  int others = 0;
  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message& m) override {
    if (m.id == plat::ui::kMsgPaint) {
      ++paints;
    } else {
      ++others;
    }
    return 0;
  }
};

class SkinXTest : public xtest::XServerTest {
 protected:
  using xtest::XServerTest::XServerTest;

  // Runs the xdotool command while serving the windows, until it has ended
  // and done() holds; false when that did not happen.
  bool Xdo(
      std::vector<std::string> argv, const std::function<bool()>& done = [] { return true; }) {
    argv.insert(argv.begin(), "xdotool");
    auto step = std::async(std::launch::async, [this, argv] { return server_.Run(argv); });
    const bool reached = xtest::RunUntil(
        [&] { return step.wait_for(std::chrono::seconds(0)) == std::future_status::ready && done(); });
    return step.get() == 0 && reached;
  }

  plat::ui::WindowId TopLevel(CountingHandler& handler, const plat::Rect& rect, unsigned style = 0) {
    plat::ui::WindowSpec spec;
    spec.className = "Skin test";
    spec.title = "Skin test";
    spec.rect = rect;
    spec.style = plat::ui::kStylePopup | plat::ui::kStyleAppWindow | style;
    const plat::ui::WindowId window = plat::ui::Create(spec, &handler);
    plat::ui::SetUndecorated(window);
    plat::ui::Show(window, plat::ui::ShowCmd::Show);
    return window;
  }
};

}  // namespace skintest
