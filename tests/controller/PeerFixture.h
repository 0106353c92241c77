#pragma once
// The scripted fake web-UI helper for controller tests: a script file and a
// transcript of every frame the helper received, in a private folder; a
// private display with a host window, and a fixture around it; and a loop
// runner that ends a test's wait on an event, or fails it when the event
// never comes.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/MovieHostPeer.h"
#include "platform/MessageQueue.h"
#include "platform/Window.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace webuitest {

class FakePeer {
 public:
  // lines: the script (see tests/peers/fake_webhost.cpp).
  explicit FakePeer(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    script_ = dir_.Write("script", text);
  }

  norv::webui::PeerOptions Options(std::chrono::milliseconds callTimeout = testsupport::kHangLimit) const {
    norv::webui::PeerOptions o;
    o.argv = {NORV_FAKE_WEBHOST, "--script=" + script_, "--transcript=" + dir_.File("transcript")};
    o.startTimeout = testsupport::kHangLimit;
    o.callTimeout = callTimeout;
    return o;
  }
  // The frames the helper received, a line each; complete once the movie
  // or browser that used it is gone (the helper has ended then).
  std::vector<std::string> Received() const {
    std::vector<std::string> lines;
    std::string all = testsupport::ReadFile(dir_.File("transcript"));
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t end = all.find('\n', start);
      lines.push_back(all.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

 private:
  testsupport::TempDir dir_;
  std::string script_;
};

// A window that handles nothing itself (a meeting window stand-in).
struct NullHandler : plat::ui::WindowHandler {
  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message&) override { return std::nullopt; }
};

// A private Xvfb as the calling thread's display, with a visible window on
// it standing in for the meeting window; both go with the object.
class HostDisplay {
 public:
  HostDisplay(int width, int height) : xvfb_(testsupport::XvfbServer::Options{1280, 1024, 24, false, false, false}) {
    if (!xvfb_.ok()) return;
    plat::ui::SetDisplayName(xvfb_.display());
    plat::ui::WindowSpec spec;
    spec.className = "Zederid window";
    spec.rect = plat::Rect{0, 0, width, height};
    spec.style = plat::ui::kStyleVisible | plat::ui::kStylePopup;
    window_ = plat::ui::Create(spec, &handler_);
    // Which step failed, for a failure seen once in many runs.
    if (window_ == 0) {
      why_ = (plat::XConnection::Open(xvfb_.display()) ? "a new connection to " : "no new connection to ") +
             xvfb_.display();
    }
  }
  ~HostDisplay() {
    if (window_) plat::ui::Destroy(window_);
    plat::ui::CloseThreadDisplay();
    plat::ui::SetDisplayName("");
  }
  HostDisplay(const HostDisplay&) = delete;
  HostDisplay& operator=(const HostDisplay&) = delete;

  bool ok() const { return window_ != 0; }
  std::string error() const { return xvfb_.ok() ? "no host window: " + why_ : xvfb_.error(); }
  testsupport::XvfbServer& xvfb() { return xvfb_; }
  plat::ui::WindowId window() const { return window_; }

 private:
  testsupport::XvfbServer xvfb_;
  NullHandler handler_;
  plat::ui::WindowId window_ = 0;
  std::string why_;
};

// A test on a HostDisplay whose window has the given size, with the log
// captured and a private folder; a display that can't be had fails the
// test before its body runs.
class HostDisplayTest : public ::testing::Test {
 protected:
  HostDisplayTest(int width, int height) : display(width, height) {}
  void SetUp() override { ASSERT_TRUE(display.ok()) << display.error(); }

  HostDisplay display;
  testsupport::XvfbServer& xvfb = display.xvfb();
  const plat::ui::WindowId hostWindow = display.window();
  testsupport::LogCapture log;
  testsupport::TempDir dir;
};

// Runs the calling thread's loop until done() holds after an event, or the
// hang limit passes (false).
inline bool RunUntil(const std::function<bool()>& done) {
  struct Guard : plat::ui::WindowHandler {
    std::function<bool()> done;
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message& m) override {
      if (m.id != plat::ui::kMsgTimer) return 0;
      if (m.wparam == 1) plat::ui::PostQuit(1);
      if (m.wparam == 2 && done()) plat::ui::PostQuit(0);
      return 0;
    }
  } guard;
  if (done()) return true;
  guard.done = done;
  const plat::ui::WindowId w = plat::ui::Create(&guard);
  plat::ui::SetTimer(w, 1, std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kHangLimit));
  // The check itself is driven by the events: a short tick only looks again.
  plat::ui::SetTimer(w, 2, std::chrono::milliseconds(5));
  int code = 0;
  while (!done()) {
    code = plat::ui::RunLoop();
    if (code == 1) break;
  }
  plat::ui::Destroy(w);
  return done();
}

}  // namespace webuitest
