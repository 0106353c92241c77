// The web UI's notification dialogs under Xvfb: answered with a real
// pointer, timed out with a driven timer, withdrawn, stacked, chiming.
// The dialogs run on a GUI thread of their own, as the tray runs them:
// each request arrives as a message to a host window there and its dialog
// runs inside the modal loop of the dialogs before it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "controller/ActionRequest.h"
#include "gui/GuiMessages.h"
#include "gui/IGuiController.h"
#include "gui/UserInteractionDialog.h"
#include "platform/Sound.h"
#include "support/XTestSupport.h"

namespace {

using sswtl::UserInteractionDialog;
namespace ui = plat::ui;
using namespace std::chrono_literals;

// Waits for a state another thread changes; the bound only ends a hung test.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class FakeController : public IGuiController {
 public:
  void PauseFromGui(bool) override {}
  void ResumeFromGui(bool) override {}
  void RequestResumeSharing() override {}
  void NotifyEnded() override {}
  void ClearEndWithLastConnection() override {}
  void NotifyGui() override {}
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
  ui::WindowId host_ = 0;
  std::uint32_t closeMessage_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<UserInteractionDialog>> dialogs_;
  std::vector<std::chrono::milliseconds> timers_;
  std::atomic<int> ended_{0};
};

std::string Body(const std::string& type, const std::string& id, const std::string& a1,
                 const std::string& a2 = "", const std::string& a3 = "", const std::string& timer = "") {
  return "<req><type>" + type + "</type><id>" + id + "</id><action1>" + a1 + "</action1><action2>" + a2 +
         "</action2><action3>" + a3 + "</action3><display>Join the meeting?</display><timer>" + timer +
         "</timer></req>";
}

class UserInteractionDialogTest : public xtest::XServerTest {
 protected:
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

struct AnswerCase {
  const char* name;
  std::string body;
  std::vector<int> buttons;  // the controls shown
  int click;
  std::vector<std::string> replies;
};

class DialogAnswers : public UserInteractionDialogTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(DialogAnswers, ClickRepliesWithTheChosenCaption) {
  const AnswerCase& c = GetParam();
  host_->Open(c.body);
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  for (int id :
       {UserInteractionDialog::kOk, UserInteractionDialog::kCancel, UserInteractionDialog::kMiddle}) {
    const bool shown = std::find(c.buttons.begin(), c.buttons.end(), id) != c.buttons.end();
    EXPECT_EQ(dialog->controlWindow(id) != 0, shown) << id;
  }
  Click(dialog, c.click);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
  EXPECT_EQ(controller_->replies(), c.replies);
  EXPECT_FALSE(dialog->IsOpen());
}

using D = UserInteractionDialog;
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogAnswers,
    testing::Values(
        AnswerCase{"InfoWithOneAnswerSendsNothing", Body("INFO", "I1", "OK"), {D::kMiddle}, D::kMiddle, {}},
        AnswerCase{"RequestAccepted",
                   Body("REQUEST", "R1", "Accept", "Decline"),
                   {D::kOk, D::kCancel},
                   D::kOk,
                   {"REQUEST/R1/Accept"}},
        AnswerCase{"RequestDeclined",
                   Body("REQUEST", "R1", "Accept", "Decline"),
                   {D::kOk, D::kCancel},
                   D::kCancel,
                   {"REQUEST/R1/Decline"}},
        AnswerCase{"AlertWithOneAnswerRepliesTheEmptyThirdAction",
                   Body("ALERT", "A1", "Got it"),
                   {D::kMiddle},
                   D::kMiddle,
                   {"ALERT/A1/"}},
        AnswerCase{"ThreeAnswersMiddleRepliesTheThird",
                   Body("REQUEST", "R3", "Yes", "No", "Later"),
                   {D::kOk, D::kCancel, D::kMiddle},
                   D::kMiddle,
                   {"REQUEST/R3/Later"}},
        AnswerCase{"UpgradeSecondAnswer",
                   Body("UPGRADE", "U1", "Install", "Later"),
                   {D::kOk, D::kCancel},
                   D::kCancel,
                   {"UPGRADE/U1/Later"}}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(UserInteractionDialogTest, TimerClosesTheDialogWithTheSecondAnswer) {
  host_->Open(Body("REQUEST", "R1", "Accept", "Decline", "", "30"));
  ASSERT_NE(host_->Shown(0), nullptr);
  EXPECT_EQ(host_->timers(), std::vector<std::chrono::milliseconds>{30000ms});
  host_->FireTimer(0);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
  EXPECT_EQ(controller_->replies(), std::vector<std::string>{"REQUEST/R1/Decline"});
}

class DialogTimerNeverArmed : public UserInteractionDialogTest,
                              public testing::WithParamInterface<const char*> {};

TEST_P(DialogTimerNeverArmed, ForATimerThatIsNoPositiveNumber) {
  host_->Open(Body("REQUEST", "R1", "Accept", "Decline", "", GetParam()));
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(host_->timers().empty());
  Click(dialog, D::kOk);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, DialogTimerNeverArmed, testing::Values("", "0", "-5", "soon"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           const std::string text = info.param;
                           return text.empty()   ? std::string("Empty")
                                  : text == "0"  ? std::string("Zero")
                                  : text == "-5" ? std::string("Negative")
                                                 : std::string("NotANumber");
                         });

TEST_F(UserInteractionDialogTest, WithdrawnRequestClosesWithoutAReply) {
  host_->Open(Body("ALERT", "A7", "OK", "Cancel"));
  ASSERT_NE(host_->Shown(0), nullptr);
  host_->Withdraw(0);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
  EXPECT_TRUE(controller_->replies().empty());
}

TEST_F(UserInteractionDialogTest, ThreeDialogsStackUpwardsFromTheLowerRightAndUnstack) {
  for (const char* id : {"R1", "R2", "R3"}) host_->Open(Body("REQUEST", id, "Accept", "Decline"));
  std::vector<UserInteractionDialog*> dialogs;
  for (std::size_t i = 0; i < 3; ++i) {
    dialogs.push_back(host_->Shown(i));
    ASSERT_NE(dialogs.back(), nullptr);
  }
  const int bottom = 1080 - 20;
  int expectedTop = bottom;
  for (UserInteractionDialog* dialog : dialogs) {
    expectedTop -= 170;
    EXPECT_EQ(dialog->stackedHeight(), 170);
    const plat::Rect rect = ui::WindowRect(dialog->window());
    EXPECT_EQ(rect, (plat::Rect{3840 - 200, expectedTop, 3840 - 20, expectedTop + 170}));
  }
  // The topmost of the stack first: each ends inside the one before.
  Click(dialogs[2], D::kCancel);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
  Click(dialogs[1], D::kOk);
  Click(dialogs[0], D::kOk);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 3; }));
  EXPECT_EQ(controller_->replies(),
            (std::vector<std::string>{"REQUEST/R3/Decline", "REQUEST/R2/Accept", "REQUEST/R1/Accept"}));
}

TEST_F(UserInteractionDialogTest, AnsweringALowerDialogFirstLeavesTheOneAboveOpen) {
  host_->Open(Body("REQUEST", "R1", "Accept", "Decline"));
  host_->Open(Body("REQUEST", "R2", "Accept", "Decline"));
  UserInteractionDialog* lower = host_->Shown(0);
  UserInteractionDialog* upper = host_->Shown(1);
  ASSERT_TRUE(lower && upper);
  Click(lower, D::kOk);
  ASSERT_TRUE(WaitFor([&] { return controller_->replies().size() == 1; }));
  EXPECT_TRUE(upper->IsOpen());
  EXPECT_TRUE(ui::IsVisible(upper->window()));
  Click(upper, D::kCancel);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 2; }));
  EXPECT_EQ(controller_->replies(), (std::vector<std::string>{"REQUEST/R1/Accept", "REQUEST/R2/Decline"}));
}

TEST_F(UserInteractionDialogTest, DialogWithoutRoomOverlapsTheStackAndAddsNothing) {
  host_->Open(Body("INFO", "I1", "OK"), 100);
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->stackedHeight(), 0);
  EXPECT_EQ(ui::WindowRect(dialog->window()).top, 100);
  EXPECT_FALSE(ui::IsTopmost(dialog->window()));
  Click(dialog, D::kMiddle);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
}

struct TitleCase {
  const char* type;
  const char* title;
};

class DialogTitle : public UserInteractionDialogTest, public testing::WithParamInterface<TitleCase> {};

TEST_P(DialogTitle, SaysWhatKindOfMessageItIs) {
  host_->Open(Body(GetParam().type, "X1", "OK", "Cancel"));
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(ui::Title(dialog->window()), GetParam().title);
  Click(dialog, D::kOk);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialogTitle,
    testing::Values(TitleCase{"INFO", "Norv Message"}, TitleCase{"ALERT", "Zederid Request"},
                    TitleCase{"REQUEST", "Zederid Request"}, TitleCase{"UPGRADE", "Zederid Request"}),
    [](const testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.type); });

class DialogChime : public UserInteractionDialogTest, public testing::WithParamInterface<bool> {};

TEST_P(DialogChime, PlaysOnlyWithChimesEnabled) {
  auto sink = std::make_shared<plat::sound::RecordingSink>();
  plat::sound::SetSink(sink);
  controller_->chimes = GetParam();
  host_->Open(Body("INFO", "I1", "OK"));
  UserInteractionDialog* dialog = host_->Shown(0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(sink->played(), GetParam() ? std::vector<int>{156} : std::vector<int>{});
  Click(dialog, D::kMiddle);
  ASSERT_TRUE(WaitFor([&] { return host_->ended() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, DialogChime, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Enabled" : "Disabled");
});

}  // namespace
