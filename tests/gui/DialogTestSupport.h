#pragma once
// The tray's part for the notification dialogs' tests: a GUI thread of its
// own with a host window that opens a dialog per request inside whatever
// loop runs there (as the tray does), withdraws or times out a dialog on
// request and counts the dialogs' end notices; a controller that notes the
// replies; and the fixture with its private Xvfb.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/ActionRequest.h"
#include "gui/GuiMessages.h"
#include "gui/IGuiController.h"
#include "gui/UserInteractionDialog.h"
#include "platform/Sound.h"
#include "support/NullGuiController.h"
#include "support/XTestSupport.h"

namespace dialogtest {

using sswtl::UserInteractionDialog;
namespace ui = plat::ui;
using namespace std::chrono_literals;

// Waits for a state another thread changes; the bound only ends a hung test.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class FakeController : public testsupport::NullGuiController {
 public:
  // As the controller does: INFO gets no answer on the wire.
  void ReplyToUiRequest(std::unique_ptr<ActionRequest> request) override {
    if (request->IsInfo()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(request->m_type + "/" + request->m_id + "/" + request->m_responseAction);
  }
  bool AreChimesEnabled() override { return chimes; }

  std::vector<std::string> replies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
  }
  std::atomic<bool> chimes{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> replies_;
};

// The tray's part: opens a dialog per request inside whatever loop runs,
// withdraws on request, and counts the dialogs' end notices.
class DialogHost : public ui::WindowHandler {
 public:
  static constexpr std::uint32_t kOpen = ui::kMsgUser + 1;
  static constexpr std::uint32_t kWithdraw = ui::kMsgUser + 2;
  static constexpr std::uint32_t kFireTimer = ui::kMsgUser + 3;

  explicit DialogHost(std::shared_ptr<FakeController> controller) : controller_(std::move(controller)) {
    thread_ = std::thread([this] {
      host_ = ui::Create(this);
      closeMessage_ = ui::RegisterMessage(sswtl::tray::kCloseDialog);
      ready_ = true;
      ui::RunLoop();
      loopEnded_ = true;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        dialogs_.clear();
      }
      ui::Destroy(host_);
      ui::CloseThreadDisplay();
    });
    WaitFor([&] { return ready_.load(); });
  }
  ~DialogHost() override {
    ui::PostQuitTo(host_, 0);
    thread_.join();
  }

  // Opens a dialog for the body; bottom 0: the default limit.
  void Open(const std::string& body, int bottom = 0) {
    ui::Message m;
    m.id = kOpen;
    m.lparam = bottom;
    m.payload = std::make_unique<ui::ValuePayload<std::string>>(body);
    ui::Post(host_, std::move(m));
  }
  void Withdraw(std::size_t index) { PostIndex(kWithdraw, index); }
  // The quit that ends the GUI thread, as the application's end posts it:
  // to whatever loop runs there, the innermost dialog's first.
  void Quit() { ui::PostQuitTo(host_, 0); }
  // The host's own loop, under every dialog's, has returned.
  bool LoopEnded() const { return loopEnded_.load(); }
  void FireTimer(std::size_t index) { PostIndex(kFireTimer, index); }

  // The dialog opened index-th, once it shows.
  UserInteractionDialog* Shown(std::size_t index) {
    UserInteractionDialog* dialog = nullptr;
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      dialog = index < dialogs_.size() ? dialogs_[index].get() : nullptr;
      return dialog && dialog->IsOpen() && dialog->window() != 0 && ui::IsVisible(dialog->window());
    });
    return dialog;
  }
  std::vector<std::chrono::milliseconds> timers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_;
  }
  int ended() const { return ended_.load(); }

  std::optional<std::intptr_t> OnMessage(ui::WindowId, ui::Message& m) override {
    if (m.id == kOpen) {
      auto* body = static_cast<ui::ValuePayload<std::string>*>(m.payload.get());
      auto dialog = std::make_unique<UserInteractionDialog>(std::make_unique<ActionRequest>(body->value),
                                                            host_, controller_);
      dialog->SetTimerStarter([this](ui::WindowId, int id, std::chrono::milliseconds interval) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == UserInteractionDialog::kCloseTimer) timers_.push_back(interval);
      });
      if (m.lparam) dialog->SetBottomLimit(static_cast<int>(m.lparam));
      UserInteractionDialog* raw = dialog.get();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        dialogs_.push_back(std::move(dialog));
      }
      raw->Show();
      return 0;
    }
    if (m.id == kWithdraw || m.id == kFireTimer) {
      UserInteractionDialog* dialog = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        dialog = dialogs_.at(static_cast<std::size_t>(m.wparam)).get();
      }
      if (m.id == kWithdraw) {
        dialog->Withdraw();
      } else {
        ui::Message timer;
        timer.id = ui::kMsgTimer;
        timer.wparam = UserInteractionDialog::kCloseTimer;
        ui::Post(dialog->window(), std::move(timer));
      }
      return 0;
    }
    if (m.id == closeMessage_) {
      ++ended_;
      return 0;
    }
    return std::nullopt;
  }

 private:
  void PostIndex(std::uint32_t id, std::size_t index) {
    ui::Message m;
    m.id = id;
    m.wparam = index;
    ui::Post(host_, std::move(m));
  }

  std::shared_ptr<FakeController> controller_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> loopEnded_{false};
  ui::WindowId host_ = 0;
  std::uint32_t closeMessage_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<UserInteractionDialog>> dialogs_;
  std::vector<std::chrono::milliseconds> timers_;
  std::atomic<int> ended_{0};
};

inline std::string Body(const std::string& type, const std::string& id, const std::string& a1,
                        const std::string& a2 = "", const std::string& a3 = "",
                        const std::string& timer = "") {
  return "<req><type>" + type + "</type><id>" + id + "</id><action1>" + a1 + "</action1><action2>" + a2 +
         "</action2><action3>" + a3 + "</action3><display>Join the meeting?</display><timer>" + timer +
         "</timer></req>";
}

class UserInteractionDialogTest : public xtest::XServerTest {
 protected:
  explicit UserInteractionDialogTest(testsupport::XvfbServer::Options options = {}) : XServerTest(options) {}

  void SetUp() override {
    xtest::XServerTest::SetUp();
    host_ = std::make_unique<DialogHost>(controller_);
  }
  void TearDown() override {
    host_.reset();
    plat::sound::SetSink(nullptr);
    xtest::XServerTest::TearDown();
  }

  void Click(UserInteractionDialog* dialog, int control) {
    const ui::WindowId button = dialog->controlWindow(control);
    ASSERT_NE(button, 0u) << control;
    ASSERT_EQ(server_.Run({"xdotool", "mousemove", "--window", xtest::Hex(button), "70", "11", "click", "1"}),
              0);
  }

  std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>();
  std::unique_ptr<DialogHost> host_;
};

}  // namespace dialogtest
