// The camera dialog on a real X server, clicked with xdotool as a person
// would: list rows, OK, Cancel and Refresh reach the video controller as
// the right calls, and both ways out send the closing command once.

#include "gui/CameraSetupDlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gui/IGuiController.h"
#include "gui/RecordingVideoController.h"
#include "platform/Menu.h"
#include "support/HangLimit.h"
#include "support/XTestSupport.h"
#include "video/CameraInfo.h"

namespace {

using namespace std::chrono_literals;
using plat::ui::WindowId;
using xtest::Hex;

using ClosingCounter = VideoGuiController;

// The last number of each mode is what the video controller is later given: picking 1280 x 720
// sends 4. The cameras' leading numbers, 1 and 2, differ from their rows, 0 and 1, so a mix-up of
// the two would show in the recorded call.
std::shared_ptr<const IGUI::CameraList> TwoCameras() {
  auto list = std::make_shared<IGUI::CameraList>();
  list->push_back({1, "Front", "usb-1", {{640, 480, 30, 7}}});
  list->push_back({2, "Desk", "usb-2", {{320, 240, 15, 3}, {1280, 720, 30, 4}}});
  return list;
}

// Each test runs the dialog modally on its own thread, which blocks until the dialog closes, while
// person_ works the mouse and keyboard from a second thread.
class CameraSetupDlgTest : public xtest::XServerTest {
 protected:
  CameraSetupDlgTest() : XServerTest(xtest::WithOpenbox()) {}
  void TearDown() override {
    // A test that ends early may leave the thread running. It has to finish while the server still
    // stands, and destroying a joinable std::thread would end the whole process.
    if (person_.joinable()) person_.join();
    XServerTest::TearDown();
  }

  // Polls until a visible window bears exactly this title, and returns 0 when the hang limit
  // passes. The title goes into a regular expression, so special characters in it would need
  // escaping.
  WindowId WaitShown(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
      // xdotool prints one decimal id per line; stoull stops at the first line's end, so the first
      // match wins.
      if (!out.empty()) return std::stoull(out);
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }
  // Asks the toolkit in this process for its open menus rather than searching by title. A menu
  // counts only once it is visible, so that a click can land on it; 0 means none came in time.
  WindowId WaitMenu() {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto menus = plat::ui::OpenMenuWindows();
      if (!menus.empty() && plat::ui::IsVisible(menus.front())) return menus.front();
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }

  // Finds the control's middle from the dialog's template, converted from dialog units to pixels,
  // and clicks there relative to the dialog's window. It doesn't look at whether the control is
  // enabled, and an id the template lacks clicks nothing.
  void ClickControl(WindowId dialog, int id) {
    const auto tmpl = sswtl::CWebCameraSetupDlg::Template();
    for (const auto& c : tmpl.controls) {
      if (c.id != id) continue;
      const plat::Rect r = plat::ui::DialogUnitsToPixels(tmpl, c.rect);
      Tool({"xdotool", "mousemove", "--window", Hex(dialog), std::to_string((r.left + r.right) / 2),
            std::to_string((r.top + r.bottom) / 2), "click", "1"});
    }
  }
  // Opens the list and picks a row of it (rows as the list shows them).
  void PickRow(WindowId dialog, int boxId, const std::vector<std::string>& rows, int row) {
    ClickControl(dialog, boxId);
    const WindowId menu = WaitMenu();
    ASSERT_NE(0u, menu);
    // Lays the same texts out again to learn where each row lies, so `rows` must match the open
    // list in text and order. A row beyond the end makes at() throw.
    std::vector<plat::ui::MenuItem> items(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) items[i].text = rows[i];
    const plat::Rect r = plat::ui::MenuItemRects(items).at(static_cast<std::size_t>(row));
    Tool({"xdotool", "mousemove", "--window", Hex(menu), std::to_string((r.left + r.right) / 2),
          std::to_string((r.top + r.bottom) / 2), "click", "1"});
    // The list must be gone before the next click, which is meant for the dialog.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!plat::ui::OpenMenuWindows().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<RecordingVideoController> video_ = std::make_shared<RecordingVideoController>();
  // Built from video_, which therefore has to be declared first; the calls made through the
  // controller can then be read from video_.
  std::shared_ptr<ClosingCounter> controller_ = std::make_shared<ClosingCounter>(video_);
  std::thread person_;
};

TEST_F(CameraSetupDlgTest, WithoutCameraOkOnlySendsTheClosingCommand) {
  sswtl::CWebCameraSetupDlg dialog(controller_, std::make_shared<const IGUI::CameraList>(), 0);
  person_ = std::thread([&] {
    const WindowId window = WaitShown("Web Camera Setup");
    if (!window) return;
    // The disabled resolution list opens nothing.
    ClickControl(window, sswtl::CWebCameraSetupDlg::kIdResolutionBox);
    ClickControl(window, plat::ui::kIdOk);
  });
  // The person has to be started before this call, as it returns only when the dialog has been
  // closed.
  EXPECT_EQ(plat::ui::kIdOk, dialog.DoModal(0));
  person_.join();

  EXPECT_EQ(std::vector<std::string>{"No camera found"}, dialog.model().cameraRows());
  // The placeholder text takes row 0 and is selected like a camera, yet OK sends no video call for
  // it.
  EXPECT_EQ(0, dialog.model().cameraRow());
  EXPECT_FALSE(dialog.model().resolutionEnabled());
  EXPECT_EQ(std::vector<std::string>{}, video_->Calls());
  EXPECT_EQ(1, controller_->closed);
}

TEST_F(CameraSetupDlgTest, PickedCameraAndModeReachTheVideoController) {
  sswtl::CWebCameraSetupDlg dialog(controller_, TwoCameras(), 5);
  person_ = std::thread([&] {
    const WindowId window = WaitShown("Web Camera Setup");
    if (!window) return;
    // The camera comes first because the resolution rows depend on it: the ones expected next are
    // Desk's modes, after "Auto".
    PickRow(window, sswtl::CWebCameraSetupDlg::kIdCameraBox, {"Front", "Desk"}, 1);
    PickRow(window, sswtl::CWebCameraSetupDlg::kIdResolutionBox,
            {"Auto", "320 x 240 (15 fps)", "1280 x 720 (30 fps)"}, 2);
    ClickControl(window, plat::ui::kIdOk);
  });
  EXPECT_EQ(plat::ui::kIdOk, dialog.DoModal(0));
  person_.join();

  const auto calls = video_->Calls();
  ASSERT_FALSE(calls.empty());
  // 1 is Desk's row, not its leading number 2; 4 belongs to the 1280 x 720 mode, and 5 is the
  // number given to the dialog's constructor. Only the last call is compared, since others may
  // come before it.
  EXPECT_EQ("PluginSetCameraAsync 1 4 5 -1", calls.back());
  EXPECT_EQ("1280 x 720 (30 fps)", video_->Get().cameraResolution);
  EXPECT_EQ("Desk", video_->Get().cameraName);
  EXPECT_EQ(1, controller_->closed);
}

TEST_F(CameraSetupDlgTest, RefreshThenEscapeCancels) {
  sswtl::CWebCameraSetupDlg dialog(controller_, TwoCameras(), 2);
  person_ = std::thread([&] {
    const WindowId window = WaitShown("Web Camera Setup");
    if (!window) return;
    ClickControl(window, sswtl::CWebCameraSetupDlg::kIdRefresh);
    // Escape waits until the refresh has been recorded, which fixes the order of the last two
    // calls checked below.
    if (!video_->WaitForCall("EnumCamerasAsync")) return;
    Tool(xtest::XdotoolKeys("Escape", window));
  });
  EXPECT_EQ(plat::ui::kIdCancel, dialog.DoModal(0));
  person_.join();

  const auto calls = video_->Calls();
  // Must stop the test when it fails: with fewer than two calls, size() - 2 would wrap round to a
  // huge index.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ("EnumCamerasAsync -1", calls[calls.size() - 2]);
  // 2 is the number given to the dialog's constructor, handed back on cancelling.
  EXPECT_EQ("PluginSetCameraCancelAsync 2 -1", calls.back());
  EXPECT_EQ(1, controller_->closed);
}

// The keyboard alone, through XTEST to the dialog the window manager
// focused: Tab round to the camera list, Return opens it, Down and Return
// pick a row, Esc in an open list closes only the list; then the
// resolution list the same way, and Return on OK.
TEST_F(CameraSetupDlgTest, TheKeyboardAlonePicksCameraAndMode) {
  sswtl::CWebCameraSetupDlg dialog(controller_, TwoCameras(), 5);
  person_ = std::thread([&] {
    const WindowId window = WaitShown("Web Camera Setup");
    if (!window) return;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    // Keys sent before the dialog is active would go elsewhere. strtoull gives 0 for empty output,
    // where stoull would throw, so the loop just tries again while no window is active.
    while (std::chrono::steady_clock::now() < deadline &&
           std::strtoull(Tool({"xdotool", "getactivewindow"}).c_str(), nullptr, 10) != window) {
      std::this_thread::sleep_for(5ms);
    }
    // Sends keys to an open list and returns true only once the list has closed, so the keys that
    // follow reach the dialog; false ends the person's part.
    auto inMenu = [&](const char* keys) {
      if (!WaitMenu()) return false;
      Tool(xtest::XdotoolKeys(keys));
      const auto end = std::chrono::steady_clock::now() + testsupport::kHangLimit;
      while (!plat::ui::OpenMenuWindows().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
      }
      return plat::ui::OpenMenuWindows().empty();
    };
    // OK has the focus; Tab, Tab: Cancel, then round to the camera list.
    Tool(xtest::XdotoolKeys("Tab Tab Return"));
    // Escape must close the list and leave the dialog open, or the next Return would have no list
    // to open again.
    if (!inMenu("Down Escape")) return;
    Tool(xtest::XdotoolKeys("Return"));
    // Two Downs have to end on Desk, row 1.
    if (!inMenu("Down Down Return")) return;
    // Refresh, then the resolution list.
    Tool(xtest::XdotoolKeys("Tab Tab Return"));
    // A single Up has to end on the last row, the 1280 x 720 mode.
    if (!inMenu("Up Return")) return;
    // Tab goes round from OK to Cancel, camera list, Refresh, resolution list and back to OK, so
    // one more Tab is enough here.
    Tool(xtest::XdotoolKeys("Tab Return"));
  });
  EXPECT_EQ(plat::ui::kIdOk, dialog.DoModal(0));
  person_.join();

  const auto calls = video_->Calls();
  ASSERT_FALSE(calls.empty());
  // The same call as when the rows are picked with the mouse.
  EXPECT_EQ("PluginSetCameraAsync 1 4 5 -1", calls.back());
  EXPECT_EQ("1280 x 720 (30 fps)", video_->Get().cameraResolution);
  EXPECT_EQ("Desk", video_->Get().cameraName);
  EXPECT_EQ(1, controller_->closed);
}

}  // namespace
