/*
 * A test derives from this fixture, hands its page's HTML to the constructor and calls
 * OpenMeeting, then drives the window through meeting_. SetUp writes the page to the temporary
 * folder and points the process-wide Flash path at it before any window exists. When the window
 * asks for a control, the factory given in OpenMeeting builds one whose helper may open that
 * folder's pages. TearDown takes the window down and clears the path again.
 */
#pragma once
// The meeting window on a real X server with openbox, its Flash control on
// the real page host (norv-webhost) showing a page the test gives.

#include <memory>
#include <string>

#include "app/CommandLineOptions.h"
#include "app/ProcessSettings.h"
#include "controller/FlashControl.h"
#include "controller/PeerFixture.h"
#include "gui/Gui.h"
#include "gui/ZederidWnd.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/NullGuiController.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace webuitest {

class WebHostMeetingTest : public xtest::XServerTest {
 protected:
  explicit WebHostMeetingTest(std::string page) : XServerTest(xtest::WithOpenbox()), page_(std::move(page)) {}

  void SetUp() override {
    XServerTest::SetUp();
    // The reported versions are static, so a page of an earlier test could otherwise satisfy a
    // wait in this one.
    sswtl::FlashControl::ResetReportedVersions();
    process_settings::SetFlashPath("file://" + dir_.Write("embed.html", page_));
  }
  void TearDown() override {
    // Detached first, so that gui_ holds no id of a window already gone; meeting_ is null when
    // OpenMeeting failed or was not called.
    gui_.AttachWindows(0, 0);
    if (meeting_) meeting_->Teardown();
    meeting_.reset();
    process_settings::SetFlashPath("");
    XServerTest::TearDown();
  }

  // The meeting window made and shown, its page on its way; false when it
  // could not be made.
  bool OpenMeeting() {
    options_.Parse({"-skip_update"});
    sswtl::ZederidWnd::Setup setup;
    setup.controller = controller_;
    setup.gui = &gui_;
    setup.options = &options_;
    setup.publishEndpoint = false;
    setup.prompt = [](plat::ui::WindowId, const std::string&) { return false; };
    // Read here, so a test with its own timers sets makeTimers_ before it calls OpenMeeting.
    setup.makeTimers = makeTimers_;
    setup.makeControl = [this](const std::shared_ptr<IGuiController>& controller, CommandLineOptions* options,
                               plat::ui::WindowId baseParent) -> std::unique_ptr<sswtl::IFlashControl> {
      norv::webui::PeerOptions peer;
      // The closing slash ends the prefix at the folder's name: without it /tmp/a would also match
      // /tmp/ab.
      peer.argv = {NORV_WEBHOST, "--allow-prefix=file://" + dir_.path() + "/"};
      peer.startTimeout = testsupport::kHangLimit;
      peer.callTimeout = testsupport::kHangLimit;
      sswtl::FlashControl::Deps deps;
      deps.browsers = std::make_shared<norv::webui::PeerBrowserFactory>(peer);
      deps.controller = controller;
      deps.isVirtualMachine = [] { return false; };
      deps.pluginPort = [] { return std::string("4950"); };
      deps.languageCode = [] { return std::string("en_US"); };
      deps.videoConfigFolder = dir_.path();
      return std::make_unique<sswtl::FlashControl>(deps, options, baseParent);
    };
    meeting_ = sswtl::ZederidWnd::Create(setup);
    if (!meeting_) return false;
    gui_.AttachWindows(meeting_->Window(), 0);
    gui_.ShowZederidWindow();
    return true;
  }

  testsupport::TempDir dir_;
  testsupport::LogCapture log_;
  CommandLineOptions options_;
  std::shared_ptr<IGuiController> controller_ = std::make_shared<testsupport::NullGuiController>();
  sswtl::Gui gui_{controller_, std::shared_ptr<IGUI>()};
  // Declared after options_ and gui_, whose addresses its setup took, so it is destroyed before
  // them.
  std::shared_ptr<sswtl::ZederidWnd> meeting_;
  // The meeting window's timers; empty: its own.
  WTL::TimerFactory makeTimers_;

 private:
  std::string page_;
};

}  // namespace webuitest
