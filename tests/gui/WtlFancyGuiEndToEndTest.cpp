// The control bar with the real controller: a test web UI on a loopback
// connection starts sharing, the recording VNC server stands in for the
// sharing host, and the real pointer (xdotool on a private Xvfb) clicks the
// bar. The GUI shell is a stand-in that turns the sharing events into bar
// states, as the shell does.

#include <gtest/gtest.h>

#include <csignal>

#include "app/GuiControllerAdapter.h"
#include "controller/ControllerFixture.h"
#include "gui/BarTestSupport.h"
#include "gui/ControllerDropdownBtn.h"
#include "gui/fancygui/DropDownList.h"
#include "gui/fancygui/FakeHostTimers.h"
#include "support/XTestSupport.h"

namespace {

using sswtl::WtlFancyGui;

constexpr int kStopCentreX = 29;
constexpr int kSharingX = 91;
constexpr int kControllerX = 269;

// Turns "sharing started" into the bar's state 1.
class BarShell : public bartest::FakeGui {
 public:
  using FakeGui::FakeGui;
  void OnSharingEvent(int event) override {
    if (event != SHARING_STARTED || !bar) return;
    plat::ui::Message state;
    state.id = WtlFancyGui::kMsgSetState;
    state.wparam = BAR_SHARING;
    plat::ui::Send(bar, std::move(state));
  }
  std::atomic<plat::ui::WindowId> bar{0};
};

class WtlFancyGuiEndToEndTest : public xtest::XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    io_ = uitest::StartIOThreadWithoutSigchld();
    controller_ = uitest::StartControllerWithRecordingHost(vncCalls_);
    port_ = controller_->GetUiPort();

    shell_ = std::make_shared<BarShell>(calls_);
    controller_->SetGui(shell_);
    sswtl::WtlFancyGui::Services services =
        bartest::MakeServices(*shell_, std::make_shared<GuiControllerAdapter>(controller_), titles_);
    bar_ = sswtl::MakeWtlFancyGui(std::move(services), 0, clock_.Factory());
    ASSERT_NE(bar_, nullptr);
    shell_->bar = bar_->window();
  }
  void TearDown() override {
    bar_.reset();
    if (controller_) controller_->SetGui(nullptr);
    controller_.reset();
    if (io_) io_->Stop();
    XServerTest::TearDown();
  }
  void Click(int x, int y) {
    ASSERT_EQ(server_.Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
  }
  // The next message that names id, passing over others (at most a few).
  static std::string ReadUntil(uitest::UiClient& ui, const std::string& id) {
    for (int i = 0; i < 20; ++i) {
      std::string message = ui.Read();
      if (message.find("<id>" + id + "</id>") != std::string::npos || message == "<closed>" ||
          message == "<timeout>") {
        return message;
      }
    }
    return "<not seen>";
  }

  // The controller logs through the process's engine.
  testsupport::LogCapture log_;
  fancytest::FakeClock clock_;
  std::shared_ptr<bartest::Calls> calls_ = std::make_shared<bartest::Calls>();
  std::shared_ptr<uitest::CallLog> vncCalls_ = std::make_shared<uitest::CallLog>();
  std::shared_ptr<bartest::FixedTitles> titles_ = std::make_shared<bartest::FixedTitles>();
  std::shared_ptr<IOThread> io_;
  std::shared_ptr<ProxyController> controller_;
  std::shared_ptr<BarShell> shell_;
  std::unique_ptr<WtlFancyGui> bar_;
  int port_ = 0;
};

TEST_F(WtlFancyGuiEndToEndTest, StartThenTheBarStopsSharingAndHandsOverRemoteControl) {
  uitest::UiClient ui(port_);
  ASSERT_NO_FATAL_FAILURE(uitest::StartShareFromPage(ui, *vncCalls_));

  // The sharing host reports the start; the bar comes up in state 1.
  controller_->OnSharingStarted(-1);
  ASSERT_TRUE(xtest::RunUntil([&] { return bar_->GetState() == 1 && plat::ui::IsVisible(bar_->window()); }));
  EXPECT_EQ(ReadUntil(ui, "STARTED").find("<id>STARTED</id>") != std::string::npos, true);
  const plat::Rect bar = plat::ui::WindowRect(bar_->window());

  // The Sharing field opens the share menu right under itself.
  Click(bar.left + kSharingX + 20, bar.top + 20);
  ASSERT_TRUE(xtest::RunUntil([&] { return !calls_->All().empty(); }));
  EXPECT_TRUE(calls_->Has("gui.ShowShareMenu(" + std::to_string(bar.left + kSharingX) + "," +
                          std::to_string(bar.top + 36) + ",bar)"));

  // "Controlled by:" asks the web UI, whose answer opens the list.
  Click(bar.left + kControllerX + 20, bar.top + 20);
  ASSERT_TRUE(xtest::RunUntil([&] { return bar_->controllerButton->list != nullptr; }));
  EXPECT_EQ(ReadUntil(ui, "RC_GET_CTRL_LIST"),
            "<norv><req><type>REQUEST</type><id>RC_GET_CTRL_LIST</id><action></action></req></norv>");
  ui.Send("<norv><res><type>REQUEST</type><id>RC_GET_CTRL_LIST</id><param><host>Hal</host>"
          "<sharer>Sam</sharer><attendees>Ann &amp; Co\nBob\nSam</attendees></param></res></norv>");
  auto& button = *bar_->controllerButton;
  ASSERT_TRUE(xtest::RunUntil([&] { return button.list && button.list->IsAlive(); }));
  auto list = button.list;
  ASSERT_EQ(list->items.size(), 3u);
  EXPECT_EQ(list->items.at(2)->GetText(), "Ann & Co");
  EXPECT_EQ(list->items.at(4)->GetText(), "Hal (Host)");

  // A click on Ann's row hands her remote control, her name escaped again.
  const plat::Rect where = plat::ui::WindowRect(list->window());
  ASSERT_EQ(server_.Run({"xdotool", "mousemove", std::to_string(where.left + 10), std::to_string(where.top + 5)}), 0);
  ASSERT_TRUE(xtest::RunUntil([&] { return list->tracking; }));
  Click(where.left + 10, where.top + list->items.at(2)->rect.top + 12);
  ASSERT_TRUE(xtest::RunUntil([&] { return !list->IsAlive(); }));
  EXPECT_EQ(ReadUntil(ui, "RC_SET_REMOTE_CONTROLLER"),
            "<norv><req><type>COMMAND</type><id>RC_SET_REMOTE_CONTROLLER</id><param>Ann &amp; Co</param></req>"
            "</norv>\n");

  // Stop: the web UI is asked to stop and the sharing host stops.
  Click(bar.left + kStopCentreX, bar.top + 18);
  ASSERT_TRUE(xtest::RunUntil([&] { return vncCalls_->Count("vnc.Stop") > 0; }));
  EXPECT_EQ(ReadUntil(ui, "PL_STOP_SS"),
            "<norv><req><type>COMMAND</type><action1></action1><action2></action2><id>PL_STOP_SS</id>"
            "<display></display><param></param></req></norv>\n");
}

}  // namespace
