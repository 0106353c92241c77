#pragma once
// Helpers for tests of the desktop layer: a private Xvfb that the layer's
// connections use, a GUI loop run until something can be seen, and the
// answers of the X tools (xprop, xwininfo, wmctrl, xdotool) on that server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/Window.h"
#include "support/XvfbServer.h"

namespace xtest {

using namespace std::chrono_literals;

inline std::string Hex(plat::ui::WindowId id) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(id));
  return text;
}

// xdotool's arguments to type the space-separated key names, to window
// when given (else to whatever has the keyboard).
inline std::vector<std::string> XdotoolKeys(const std::string& names, plat::ui::WindowId window = 0) {
  std::vector<std::string> argv{"xdotool", "key"};
  if (window) argv.insert(argv.end(), {"--window", Hex(window)});
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find(' ', at), names.size());
    if (end > at) argv.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  return argv;
}

// `wmctrl -l` output as (id, title) pairs in its order.
inline std::vector<std::pair<plat::ui::WindowId, std::string>> ParseWmctrl(const std::string& text) {
  std::vector<std::pair<plat::ui::WindowId, std::string>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "0x... desktop host title"
    std::istringstream fields(line);
    std::string id, desktop, host;
    fields >> id >> desktop >> host;
    if (id.empty()) continue;
    std::string title;
    std::getline(fields, title);
    if (!title.empty() && title[0] == ' ') title.erase(0, 1);
    out.emplace_back(std::stoull(id, nullptr, 16), title);
  }
  return out;
}

// Servers with a window manager (openbox) or a compositing manager (xcompmgr).
inline testsupport::XvfbServer::Options WithOpenbox() {
  testsupport::XvfbServer::Options options;
  options.windowManager = true;
  return options;
}
inline testsupport::XvfbServer::Options WithCompositor(int width = testsupport::XvfbServer::Options{}.width,
                                                      int height = testsupport::XvfbServer::Options{}.height) {
  testsupport::XvfbServer::Options options;
  options.compositor = true;
  options.width = width;
  options.height = height;
  return options;
}

// A window handler that handles nothing (a plain tool or host window).
class QuietHandler : public plat::ui::WindowHandler {
 public:
  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message&) override { return std::nullopt; }
};

// Runs the calling thread's loop until done() holds, checked every few
// milliseconds and after every message; false when it did not within the
// bound (which only ends a hung test).
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
  struct Checker : plat::ui::WindowHandler {
    std::function<bool()> done;
    std::chrono::steady_clock::time_point deadline;
    bool reached = false;
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message&) override {
      if (!reached && (done() || std::chrono::steady_clock::now() > deadline)) {
        reached = true;
        plat::ui::PostQuit(0);
      }
      return 0;
    }
  } checker;
  checker.done = done;
  checker.deadline = std::chrono::steady_clock::now() + bound;
  const plat::ui::WindowId timer = plat::ui::Create(&checker);
  plat::ui::SetTimer(timer, 1, 5ms);
  plat::ui::RunLoop();
  plat::ui::Destroy(timer);
  return done();
}

// An Xvfb of its own for each test, with the layer pointed at it.
class XServerTest : public testing::Test {
 protected:
  explicit XServerTest(testsupport::XvfbServer::Options options = {}) : server_(options) {}
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    plat::ui::SetDisplayName(server_.display());
  }
  void TearDown() override { plat::ui::CloseThreadDisplay(); }

  // A tool's output on the test's display ("" when it failed).
  std::string Tool(const std::vector<std::string>& argv) {
    std::string out;
    return server_.Run(argv, &out) == 0 ? out : std::string();
  }
  std::string Prop(plat::ui::WindowId window, const std::string& name) {
    return Tool({"xprop", "-id", Hex(window), name});
  }

  testsupport::XvfbServer server_;
};

}  // namespace xtest
