// The session hands viewers' input to remote control in order with its
// other work: nothing reaches the screen before remote control is granted.
// The session injects into $DISPLAY, here a private Xvfb.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SessionFixture.h"
#include "support/InputRecorder.h"
#include "support/XvfbServer.h"

namespace {

// $DISPLAY names the test's own server while it lives, as the session reads it.
class DisplayVariable {
 public:
  explicit DisplayVariable(const std::string& display) {
    if (const char* saved = std::getenv("DISPLAY")) saved_ = saved;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayVariable() {
    if (saved_) {
      ::setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  DisplayVariable(const DisplayVariable&) = delete;
  DisplayVariable& operator=(const DisplayVariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

class SessionRemoteInputXTest : public sessiontest::SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    display_.emplace(server_.display());
    // Where the pointer priority expects the pointer at first, so that
    // remote control is not blocked at once.
    ASSERT_EQ(server_.Run({"xdotool", "mousemove", "0", "0"}), 0);
    recorder_ = std::make_unique<testsupport::InputRecorder>(server_.display(), 1280, 800);
    ASSERT_TRUE(recorder_->ok());
    SessionFixture::SetUp();
  }
  void TearDown() override {
    SessionFixture::TearDown();
    display_.reset();
  }

  testsupport::XvfbServer server_{testsupport::XvfbServer::Options{1280, 800, 24}};
  std::optional<DisplayVariable> display_;
  std::unique_ptr<testsupport::InputRecorder> recorder_;
};

TEST_F(SessionRemoteInputXTest, InputReachesTheScreenOnlyOnceRemoteControlIsGranted) {
  session_->PtrEvent(1, 0, 0);
  session_->KeyEvent(1, 0, 'c');
  session_->KeyEvent(0, 0, 'c');
  session_->SetRemoteControl(true, "Bob");
  session_->KeyEvent(1, 0, 'd');
  // The first event seen: the earlier ones were dropped.
  EXPECT_EQ(recorder_->Next(), "KeyPress d");
  session_->KeyEvent(0, 0, 'd');
  EXPECT_EQ(recorder_->Next(), "KeyRelease d");
  EXPECT_TRUE(calls_.WaitFor("capture.WakeCapture"));
  session_->PtrEvent(1, 0, 0);
  EXPECT_EQ(recorder_->Next(), "ButtonPress 1");
  session_->PtrEvent(0, 0, 0);
  EXPECT_EQ(recorder_->Next(), "ButtonRelease 1");
}

// Whatever ends the controller's input mid-drag and mid-chord, the sharer's
// desktop is left with nothing down.
TEST_F(SessionRemoteInputXTest, ButtonsAndKeysHeldByTheControllerAreReleasedWhenItsInputEnds) {
  const struct {
    const char* name;
    void (*end)(VNCServerImpl&);
  } rows[] = {
      {"revoked", [](VNCServerImpl& s) { s.SetRemoteControl(false, ""); }},
      {"handed to another viewer", [](VNCServerImpl& s) { s.SetRemoteControl(true, "Carol"); }},
      {"paused", [](VNCServerImpl& s) { s.Pause(true); }},
      {"the viewer went", [](VNCServerImpl& s) { s.InputSourceClosed(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    session_->SetRemoteControl(true, "Bob");
    session_->PtrEvent(1, 0, 0);
    EXPECT_EQ(recorder_->Next(), "ButtonPress 1");
    session_->KeyEvent(1, 0, 0xFFE3);
    EXPECT_EQ(recorder_->Next(), "KeyPress Control_L");
    ASSERT_EQ(recorder_->Buttons(), unsigned{Button1Mask});

    row.end(*session_);
    EXPECT_EQ(recorder_->Next(), "KeyRelease Control_L +C");
    EXPECT_EQ(recorder_->Next(), "ButtonRelease 1");
    EXPECT_EQ(recorder_->Buttons(), 0u);
    EXPECT_EQ(recorder_->KeysDown(), std::vector<std::string>{});

    session_->Resume(true);
    const int disabled = events_->log.Count("RC_DISABLED");
    session_->SetRemoteControl(false, "");
    // The session's steps ran; nothing more was released.
    EXPECT_TRUE(events_->log.WaitFor("RC_DISABLED", disabled + 1));
    EXPECT_EQ(recorder_->Take(), std::vector<std::string>{});
  }
}

// A display without XTEST (a remote or locked-down X server) can't take
// injected input: remote control is refused, not granted and then lost.
class NoXTestSessionXTest : public sessiontest::SessionFixture {
 protected:
  static testsupport::XvfbServer::Options WithoutXTest() {
    testsupport::XvfbServer::Options options{640, 480, 24};
    options.xtest = false;
    return options;
  }
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    display_.emplace(server_.display());
    SessionFixture::SetUp();
  }
  void TearDown() override {
    SessionFixture::TearDown();
    display_.reset();
  }

  testsupport::XvfbServer server_{WithoutXTest()};
  std::optional<DisplayVariable> display_;
};

TEST_F(NoXTestSessionXTest, RemoteControlIsRefusedAndTheViewersInputGoesNowhere) {
  for (int ask = 1; ask <= 2; ++ask) {
    SCOPED_TRACE(ask);
    session_->SetRemoteControl(true, "Bob");
    ASSERT_TRUE(events_->log.WaitFor("RC_DISABLED", ask));
    EXPECT_EQ(events_->log.Count("RC_ENABLED(Bob)"), 0);
    EXPECT_EQ(session_->GetRemoteController(), "");
    session_->PtrEvent(1, 10, 10);
    session_->PtrEvent(0, 10, 10);
    session_->KeyEvent(1, 0, 'd');
    session_->KeyEvent(0, 0, 'd');
  }
  // Each refusal is told; the display's lack of XTest once.
  EXPECT_EQ(log_.Count("Remote control refused: no X display with XTest to inject input into"), 2);
  EXPECT_EQ(log_.Count("Remote control: no X display with XTest to inject input into; remote input is dropped"), 1);
}

}  // namespace
