// The install message box as the user sees it under Xvfb, against a golden
// picture.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/CommandLineOptions.h"
#include "controller/FlashControl.h"
#include "platform/Window.h"
#include "support/GoldenPicture.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;

std::string Golden(const char* name) { return std::string(NORV_CONTROLLER_GOLDEN_DIR) + "/" + name; }

// Waits for a condition of another thread's or process's making; the bound
// only ends a hung test.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Without a player the box says what to install; Return closes it and the
// client quits with 0.
TEST(FlashControlScreenshotTest, InstallMessageBox) {
  testsupport::XvfbServer xvfb(testsupport::XvfbServer::Options{1280, 1024, 24, false, false, false});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  plat::ui::SetDisplayName(xvfb.display());
  testsupport::TempDir dir;
  std::promise<int> quit;
  // The box is modal: it runs on a GUI thread of its own while this one looks.
  std::thread gui([&quit] {
    CommandLineOptions options;
    options.Parse({"-no_ie"});
    sswtl::FlashControl::Deps deps = sswtl::FlashControl::DefaultDeps(nullptr, "/nonexistent/norv-webhost");
    deps.quit = [&quit](int code) { quit.set_value(code); };
    {
      sswtl::FlashControl control(deps, &options, 0);
      control.LoadFlash(sswtl::LaunchContext{});
    }
    plat::ui::CloseThreadDisplay();
  });

  std::string out;
  const bool shown =
      xvfb.Run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "^Norv dialog$"}, &out) == 0;
  const unsigned long box = std::strtoul(out.c_str(), nullptr, 10);
  if (shown && box != 0) {
    std::string verdict;
    EXPECT_TRUE(Eventually([&] {
      return testsupport::WindowMatchesGolden(xvfb, box, Golden("install-message.png"), dir.File("box.xwd"), &verdict);
    })) << "differing pixels: " << verdict;
    xvfb.Run({"xdotool", "key", "--window", std::to_string(box), "Return"});
  } else {
    ADD_FAILURE() << "no install message box: " << out;
  }
  auto code = quit.get_future();
  if (code.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the box never ended";
    gui.detach();
    return;
  }
  gui.join();
  EXPECT_EQ(code.get(), 0);
  plat::ui::SetDisplayName("");
}

}  // namespace
