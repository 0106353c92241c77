// The video windows on a real X server with openbox: toolbar buttons
// clicked with xdotool reach the video controller stand-in as the right
// calls, the detached window resizes the video once per burst of sizes
// (on a fake clock), closes by docking first, and the bar's video frame is
// made once.

#include "gui/VideoWindows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "gui/CameraSetupDlg.h"
#include "gui/DetachedVideoWnd.h"
#include "gui/IGuiController.h"
#include "gui/RecordingVideoController.h"
#include "gui/VideoCommands.h"
#include "gui/VideoControl.h"
#include "gui/VideoFrameHolder.h"
#include "gui/VideoToolbar.h"
#include "gui/VideoToolbarUndocked.h"
#include "platform/Menu.h"
#include "gui/fancygui/FakeHostTimers.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"
#include "video/CameraInfo.h"

namespace {

using namespace std::chrono_literals;
using plat::ui::WindowId;
using xtest::Hex;
using namespace sswtl;

using VideoOnlyController = VideoGuiController;

// Stands in for the window hosting the web page: passes the video
// requests on and notes whether the detached window still existed when
// the dock request came.
class Host : public plat::ui::WindowHandler {
 public:
  std::optional<std::intptr_t> OnMessage(WindowId, plat::ui::Message& message) override {
    // Looked up before the request is passed on, because handling it can end the detached window.
    // A dock request that comes while there is no detached window is not counted.
    if (message.id == video::kDock && windows && windows->Detached()) {
      detachedAliveAtDock = plat::ui::IsWindow(windows->Detached()->Window());
      ++docks;
    }
    if (windows) {
      // An answer of 0 is still an answer and is returned; an empty result alone means that the
      // message was no video request.
      if (auto result = windows->OnVideoCommand(message)) return result;
    }
    return std::nullopt;
  }
  VideoWindows* windows = nullptr;
  bool detachedAliveAtDock = false;
  int docks = 0;
};

class VideoWindowsTest : public xtest::XServerTest {
 protected:
  // A window manager is needed here: wmctrl's close request in the closing test goes through it.
  VideoWindowsTest() : XServerTest(xtest::WithOpenbox()) {}

  // The order matters: the X server first, then the host window, then VideoWindows, which is built
  // with that window's id.
  void SetUp() override {
    XServerTest::SetUp();
    plat::ui::WindowSpec spec;
    spec.className = "Test host";
    spec.title = "Host";
    spec.rect = plat::Rect{0, 0, 800, 600};
    spec.style = plat::ui::kStyleCaption | plat::ui::kStyleVisible;
    hostWindow_ = plat::ui::Create(spec, &host_);
    ASSERT_NE(0u, hostWindow_);
    MakeWindows(controller_);
  }
  void TearDown() override {
    windows_.reset();
    // GoogleTest runs TearDown even when SetUp failed, and then there may be no host window to
    // destroy.
    if (hostWindow_) plat::ui::Destroy(hostWindow_);
    XServerTest::TearDown();
  }

  // Replaces any earlier VideoWindows, so a test can call it again with another controller. The
  // callback takes the place of running the camera dialog: it counts the run, notes the dialog's
  // post action and answers Cancel at once, so no test blocks in a modal loop.
  void MakeWindows(std::shared_ptr<IGuiController> controller) {
    windows_ = std::make_unique<VideoWindows>(std::move(controller), hostWindow_, clock_.Factory(),
                                              [this](CWebCameraSetupDlg& dialog, WindowId) {
                                                ++dialogsRun_;
                                                openedWith_ = dialog.model().postAction();
                                                return plat::ui::kIdCancel;
                                              });
    // Set before OnCreate, because requests sent to the host window are answered through this
    // pointer.
    host_.windows = windows_.get();
    windows_->OnCreate();
  }

  // Clicks the middle of the window, for a 40 by 40 button the point 20,20. xdotool returns before
  // this process has handled the click, so callers wait for its effect with Called. A failed wait
  // for visibility ends this helper but not the test that called it.
  void Click(WindowId window) {
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(window); }));
    const plat::Rect r = plat::ui::ClientRect(window);
    Tool({"xdotool", "mousemove", "--window", Hex(window), std::to_string(r.Width() / 2),
          std::to_string(r.Height() / 2), "click", "1"});
  }
  // Waits for a call whose whole line matches, arguments included. False means it did not come
  // before RunUntil gave up.
  bool Called(const std::string& line) {
    return xtest::RunUntil([&] {
      const auto calls = video_->Calls();
      return std::find(calls.begin(), calls.end(), line) != calls.end();
    });
  }
  // Counts by prefix, so "ChangeVideoSizeAsync" covers every size. It does not wait: a 0 means
  // something only after a later event has been seen or the fake clock has been moved.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& c : video_->Calls()) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // The state is set first, since the new toolbar picks its label and buttons by the camera count.
  void Undock(int cameras = 2) {
    RecordingVideoController::State s;
    s.cameraCount = cameras;
    video_->Set(s);
    windows_->UndockVideo("Weekly video");
    ASSERT_NE(nullptr, windows_->Detached());
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(windows_->Detached()->Window()); }));
  }

  fancytest::FakeClock clock_;
  // Members are built in the order they are declared, and controller_ is made from video_, so
  // video_ has to stay above it.
  std::shared_ptr<RecordingVideoController> video_ = std::make_shared<RecordingVideoController>();
  std::shared_ptr<VideoOnlyController> controller_ = std::make_shared<VideoOnlyController>(video_);
  Host host_;
  WindowId hostWindow_ = 0;
  std::unique_ptr<VideoWindows> windows_;
  int dialogsRun_ = 0;
  // -1 says that no camera dialog has run, as 0 is a post action the tests use.
  int openedWith_ = -1;
};

// Nothing places the docked toolbar over the page, so it stays hidden: no
// stray buttons at the meeting window's top left corner.
TEST_F(VideoWindowsTest, DockedToolbarDoesNotShowAtTheTopLeft) {
  VideoToolbar* toolbar = windows_->DockedToolbar();
  ASSERT_NE(nullptr, toolbar);
  testsupport::TempDir dir;
  testsupport::RootScreenshot shot;
  // The first non-plain point of the corner, or none; the window may still
  // be painting, or still be moved by the window manager, when the first
  // picture is taken, so its place is read again with every picture, taken
  // until the corner is plain or the limit ends a hang.
  std::string stray;
  // Samples a grid with steps of 5 pixels over the 200 by 49 corner: 40 columns by 10 rows, 400
  // points. The first one that is off the plain face is noted relative to the window and ends the
  // scan.
  const auto cornerIsPlain = [&] {
    const plat::Rect host = plat::ui::WindowRect(hostWindow_);
    for (int x = host.left; x < host.left + 200; x += 5) {
      for (int y = host.top; y < host.top + 49; y += 5) {
        if (!testsupport::NearRgb(shot.At(x, y), 0xF0F0F0)) {
          stray = std::to_string(x - host.left) + "," + std::to_string(y - host.top);
          return false;
        }
      }
    }
    return true;
  };
  EXPECT_TRUE(xtest::RunUntil(
      [&] { return testsupport::GrabRoot(server_, dir.File("host.ppm"), shot) && cornerIsPlain(); }))
      << "not plain at " << stray;
  // The picture proves that nothing was drawn there; this proves that the toolbar is really hidden
  // and not merely covered.
  EXPECT_FALSE(plat::ui::IsVisible(toolbar->Window()));
}

// Pressing "leave the video conference" and letting go away from it leaves
// nothing; a full click on another button still works.
TEST_F(VideoWindowsTest, ReleasingAButtonOutsideItDoesNothing) {
  VideoToolbar* toolbar = windows_->DockedToolbar();
  ASSERT_NE(nullptr, toolbar);
  plat::ui::Show(toolbar->Window(), plat::ui::ShowCmd::ShowNoActivate);
  const WindowId leave = toolbar->Item(503)->Window();
  ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(leave); }));
  // Presses 10 pixels inside the button, then moves by 300 and 200 before letting go, well past a
  // button 40 pixels wide.
  Tool({"xdotool", "mousemove", "--window", Hex(leave), "10", "10", "mousedown", "1"});
  Tool({"xdotool", "mousemove_relative", "300", "200", "mouseup", "1"});
  // This click is also the barrier for the check below: events arrive in order, so once its call
  // is recorded the earlier release has been handled, and the count of 0 can be relied on.
  Click(toolbar->Item(500)->Window());
  ASSERT_TRUE(Called("EnumCamerasAsync -1"));
  EXPECT_EQ(Count("SendStopVideoConf"), 0);
}

TEST_F(VideoWindowsTest, DockedToolbarClicksBecomeVideoCalls) {
  VideoToolbar* toolbar = windows_->DockedToolbar();
  ASSERT_NE(nullptr, toolbar);
  // Shown here only to reach its buttons.
  plat::ui::Show(toolbar->Window(), plat::ui::ShowCmd::ShowNoActivate);
  // Nothing streams yet, so start (501) is shown and stop (502) is hidden.
  EXPECT_TRUE(toolbar->Item(501)->Visible());
  EXPECT_FALSE(toolbar->Item(502)->Visible());

  Click(toolbar->Item(501)->Window());
  ASSERT_TRUE(Called("SendStartStreaming -1"));
  // Checked without waiting, so the toolbar must have swapped its button and its strip by the time
  // the call is seen.
  EXPECT_FALSE(toolbar->Item(501)->Visible());
  EXPECT_FALSE(toolbar->Item(505)->Visible());
  EXPECT_TRUE(toolbar->Item(502)->Visible());
  EXPECT_TRUE(toolbar->Item(504)->Visible());

  // Stopping from the docked toolbar pauses the stream and keeps the conference; ending that is
  // left to button 503 further down.
  Click(toolbar->Item(502)->Window());
  ASSERT_TRUE(Called("PauseStreaming -1"));
  EXPECT_TRUE(toolbar->Item(501)->Visible());
  EXPECT_TRUE(toolbar->Item(505)->Visible());

  Click(toolbar->Item(500)->Window());
  ASSERT_TRUE(Called("EnumCamerasAsync -1"));
  Click(toolbar->Item(503)->Window());
  ASSERT_TRUE(Called("SendStopVideoConf -1"));
  // Already docked: docking only asks whether a conference runs.
  EXPECT_TRUE(Called("IsConnectedAsync"));
}

TEST_F(VideoWindowsTest, DetachedWindowHasItsOwnClassAndMinimumSize) {
  Undock();
  const WindowId window = windows_->Detached()->Window();
  EXPECT_NE(std::string::npos, Prop(window, "WM_CLASS").find("\"Zederid detached video\"")) << Prop(window, "WM_CLASS");
  EXPECT_EQ(std::string::npos, Prop(window, "WM_CLASS").find("Zederid window"));
  // The limit is read from the hints the X server holds, as these are what the window manager
  // obeys when a user drags the border.
  EXPECT_NE(std::string::npos, Prop(window, "WM_NORMAL_HINTS").find("program specified minimum size: 304 by 472"))
      << Prop(window, "WM_NORMAL_HINTS");
  EXPECT_EQ("Weekly video", plat::ui::Title(window));
  EXPECT_FALSE(windows_->IsDocked());
  // Undocking must be reported once. The 0 stands for undocked; docking reports 1.
  EXPECT_EQ(1, Count("OnNotifyDockStateChangedAsync 0"));

  // A second undock changes nothing.
  windows_->UndockVideo("Again");
  EXPECT_EQ(1, Count("OnNotifyDockStateChangedAsync 0"));
  EXPECT_EQ("Weekly video", plat::ui::Title(window));
}

TEST_F(VideoWindowsTest, UndockedToolbarFollowsTheCameraState) {
  Undock(2);
  VideoToolbarUndocked* toolbar = windows_->Detached()->Toolbar();
  ASSERT_NE(nullptr, toolbar);
  EXPECT_TRUE(toolbar->Item(607)->Visible());  // Camera Off
  EXPECT_FALSE(toolbar->Item(609)->Visible());
  EXPECT_TRUE(toolbar->Item(601)->Enabled());
  EXPECT_NE(nullptr, toolbar->Item(605));  // dock button

  Click(toolbar->Item(601)->Window());
  ASSERT_TRUE(Called("SendStartStreaming -1"));
  // The test plays the video layer here: it sets the new state first and then announces it,
  // because the toolbar chooses its buttons from the state it finds at that moment. Both flags are
  // needed, as a stream this conference did not start still shows "Camera Off".
  RecordingVideoController::State s = video_->Get();
  s.streaming = s.startedStreaming = true;
  video_->Set(s);
  windows_->OnStreamingStarted();
  EXPECT_TRUE(toolbar->Item(606)->Visible());  // Camera On
  EXPECT_TRUE(toolbar->Item(602)->Visible());
  EXPECT_FALSE(toolbar->Item(601)->Visible());

  Click(toolbar->Item(605)->Window());
  ASSERT_TRUE(Called("SendDockVideoAsync -1"));
  // Read straight after the call is seen, so the docked state must change while the click is being
  // handled.
  EXPECT_TRUE(windows_->IsDocked());
  EXPECT_TRUE(Called("OnNotifyDockStateChangedAsync 1"));
}

TEST_F(VideoWindowsTest, NoCameraShowsTheLabelWithStartDisabled) {
  Undock(0);
  VideoToolbarUndocked* toolbar = windows_->Detached()->Toolbar();
  EXPECT_TRUE(toolbar->Item(609)->Visible());
  EXPECT_FALSE(toolbar->Item(607)->Visible());
  EXPECT_TRUE(toolbar->Item(601)->Visible());
  EXPECT_FALSE(toolbar->Item(601)->Enabled());

  // Drops the calls made while undocking, so what is counted below comes from the two clicks.
  video_->ClearCalls();
  // The button is visible but disabled, so this click must come to nothing. The settings click
  // after it proves that both were handled before the start calls are counted.
  Click(toolbar->Item(601)->Window());
  Click(toolbar->Item(600)->Window());
  ASSERT_TRUE(Called("EnumCamerasAsync -1"));
  EXPECT_EQ(0, Count("SendStartStreaming"));
}

// Each size message starts the 100 ms wait again. The five arrive at 0, 20, 40, 60 and 80 ms and
// the loop ends at 100 ms. A timer left running from the first message would have fired by then,
// so the count of 0 shows that it was restarted.
TEST_F(VideoWindowsTest, BurstOfSizesReportsOnceAfterTheLast) {
  Undock();
  const WindowId window = windows_->Detached()->Window();
  clock_.Advance(1s);  // whatever showing it armed
  video_->ClearCalls();

  for (int i = 0; i < 5; ++i) {
    plat::ui::Message size;
    size.id = plat::ui::kMsgSize;
    plat::ui::Send(window, std::move(size));
    clock_.Advance(20ms);
  }
  EXPECT_EQ(0, Count("ChangeVideoSizeAsync"));
  // The loop already let 20 ms pass after the last message; these 80 complete the 100.
  clock_.Advance(80ms);
  EXPECT_EQ(1, Count("ChangeVideoSizeAsync"));
  // A further second without a second report shows that the timer does not repeat.
  clock_.Advance(1s);
  EXPECT_EQ(1, Count("ChangeVideoSizeAsync"));
}

TEST_F(VideoWindowsTest, RealResizesEndInOneReportOfTheFinalSize) {
  Undock();
  const WindowId window = windows_->Detached()->Window();
  clock_.Advance(1s);
  video_->ClearCalls();

  // All three widths and the height of 500 lie above the minimum of 304 by 472, so the window
  // manager has no reason to alter them. Waiting for each width keeps the steps from merging into
  // one.
  for (int width : {400, 520, 640}) {
    Tool({"xdotool", "windowsize", Hex(window), std::to_string(width), "500"});
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::ClientRect(window).Width() == width; }));
  }
  // Let the last size events arrive before time moves on.
  ASSERT_TRUE(xtest::RunUntil([&] { return clock_.Running(window, DetachedVideoWnd::kResizeTimerId); }));
  // The sizes came in real time but the timer runs on the fake clock, so no report can slip out
  // between them, however slow the machine is.
  clock_.Advance(100ms);
  const plat::Rect client = plat::ui::ClientRect(window);
  // Compares the whole record: one call and nothing else. The expected size is read back from the
  // window, so it is the final one that must be reported.
  EXPECT_EQ(std::vector<std::string>{"ChangeVideoSizeAsync " + std::to_string(client.Width()) + " " +
                                     std::to_string(client.Height())},
            video_->Calls());
  EXPECT_EQ(640, client.Width());
  // The video fills it and the toolbar sits centred at its bottom.
  EXPECT_EQ(client.Width(), plat::ui::ClientRect(windows_->Control()->Window()).Width());
}

TEST_F(VideoWindowsTest, WhileDockedResizingOnlyLogs) {
  testsupport::LogCapture log;
  Undock();
  windows_->DockVideo();
  video_->ClearCalls();
  // Called directly, without a size message or the timer, to reach the check for the docked state
  // itself. Docking must leave the detached object reachable for this.
  windows_->Detached()->ResizeVideo();
  EXPECT_TRUE(log.Contains("DetachedVideoWnd::ResizeVideo it is docked so skip it"));
  EXPECT_EQ(0, Count("ChangeVideoSizeAsync"));
}

TEST_F(VideoWindowsTest, ClosingTheDetachedWindowDocksFirst) {
  Undock();
  const WindowId window = windows_->Detached()->Window();
  // Asks for a polite close through the window manager, as a click on the title bar's close button
  // would, so the window gets the chance to dock before it goes.
  Tool({"wmctrl", "-i", "-c", Hex(window)});
  ASSERT_TRUE(xtest::RunUntil([&] { return host_.docks > 0; }));
  // The order protects the video control: destroying an X window destroys its children, so the
  // control has to return to the host while the detached window still exists.
  EXPECT_TRUE(host_.detachedAliveAtDock);
  EXPECT_TRUE(windows_->IsDocked());
  EXPECT_TRUE(Called("SendDockVideoAsync -1"));
  EXPECT_FALSE(plat::ui::IsWindow(window));
  // The video control came back to the host alive.
  EXPECT_TRUE(plat::ui::IsWindow(windows_->Control()->Window()));

  // The next undock makes a new window.
  windows_->UndockVideo("Back again");
  ASSERT_NE(nullptr, windows_->Detached());
  // A new id shows that the closed window was not brought back.
  EXPECT_NE(window, windows_->Detached()->Window());
  EXPECT_TRUE(plat::ui::IsWindow(windows_->Detached()->Window()));
}

// The last two numbers are the width and height the controller is told. Asking to show is not
// enough by itself: a width of 0 hides the control again, and while the video is undocked the
// request neither shows it nor reports a size.
TEST_F(VideoWindowsTest, ShowingNeedsAPositiveRectangleAndTheDockedState) {
  const WindowId control = windows_->Control()->Window();
  windows_->SetVideoRectAndShow(true, 10, 10, 320, 240);
  EXPECT_TRUE(windows_->IsShown());
  ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(control); }));
  EXPECT_TRUE(Called("ChangeVideoSizeAsync 320 240"));

  windows_->SetVideoRectAndShow(true, 10, 10, 0, 240);
  EXPECT_FALSE(windows_->IsShown());
  ASSERT_TRUE(xtest::RunUntil([&] { return !plat::ui::IsVisible(control); }));

  Undock();
  video_->ClearCalls();
  windows_->SetVideoRectAndShow(true, 0, 0, 320, 240);
  EXPECT_FALSE(windows_->IsShown());
  EXPECT_EQ(0, Count("ChangeVideoSizeAsync 320 240"));
}

TEST_F(VideoWindowsTest, OutlookPromptTimerStopsWithTheHost) {
  int prompts = 0;
  plat::ui::SetTimer(hostWindow_, VideoWindows::TIMER_ID_PROMPT_OUTLOOK_ADDIN, 2000ms);
  // OnTimer is called by hand, so nothing waits for the 2 seconds. An id that is not its own gives
  // false and leaves the prompt alone; its own gives true and runs the prompt once.
  EXPECT_FALSE(windows_->OnTimer(3, [&] { ++prompts; }));
  EXPECT_TRUE(windows_->OnTimer(VideoWindows::TIMER_ID_PROMPT_OUTLOOK_ADDIN, [&] { ++prompts; }));
  EXPECT_EQ(1, prompts);

  testsupport::LogCapture log;
  // Armed again so that OnDestroy has a running timer to stop, which is what the log line reports.
  plat::ui::SetTimer(hostWindow_, VideoWindows::TIMER_ID_PROMPT_OUTLOOK_ADDIN, 2000ms);
  windows_->OnDestroy();
  EXPECT_TRUE(log.Contains("OnDestroy killing TIMER_ID_PROMPT_OUTLOOK_ADDIN"));
}

TEST_F(VideoWindowsTest, DockingWhileDockedOnlyAsksIfConnected) {
  windows_->DockVideo();
  // The whole record is compared, so docking again must send neither a dock call nor another
  // notice of the state.
  EXPECT_EQ(std::vector<std::string>{"IsConnectedAsync"}, video_->Calls());
}

TEST_F(VideoWindowsTest, CameraSetupModeThreeOpensNothingAndTheDialogIsOneAtATime) {
  auto list = std::make_shared<const IGUI::CameraList>();
  // The same list is passed twice, so the mode alone decides: 3 stops before the dialog is run, 0
  // runs it and arrives as its post action.
  windows_->ShowCameraSetup(list, 3);
  EXPECT_EQ(0, dialogsRun_);
  windows_->ShowCameraSetup(list, 0);
  EXPECT_EQ(1, dialogsRun_);
  EXPECT_EQ(0, openedWith_);
  // Once the runner has returned, no dialog may stay registered as open, or the next request would
  // find one in the way.
  EXPECT_EQ(nullptr, windows_->OpenCameraDialog());
}

TEST_F(VideoWindowsTest, WithoutVideoControllerQueriesAnswerZero) {
  // Builds VideoWindows afresh around a controller that has no video part; the requests must then
  // answer 0 instead of reaching through the null pointer.
  MakeWindows(std::make_shared<VideoOnlyController>(nullptr));
  for (std::uint32_t id : {video::kIsStreaming, video::kHasStartedStreaming, video::kIsStreamingCapable,
                           video::kCameraCount, video::kEnumCameras}) {
    EXPECT_EQ(0, SendVideoCommand(hostWindow_, id)) << id;
  }
}

TEST_F(VideoWindowsTest, QueriesAndTheSchemeNameReachTheVideoController) {
  RecordingVideoController::State s;
  s.streaming = true;
  s.cameraCount = 3;
  video_->Set(s);
  EXPECT_EQ(1, SendVideoCommand(hostWindow_, video::kIsStreaming));
  EXPECT_EQ(3, SendVideoCommand(hostWindow_, video::kCameraCount));
  // An id outside the video requests falls through Host's handler as unhandled, and the sender
  // gets 0.
  EXPECT_EQ(0, SendVideoCommand(hostWindow_, plat::ui::kMsgUser + 13));  // not a video request
  // The name travels in a payload owned by the message, since the sender gives up its pointer
  // here.
  SendVideoCommand(hostWindow_, video::kSetSceneScheme,
                   std::make_unique<video::SceneNamePayload>(std::make_unique<std::string>("All Same Size")));
  // Comparing the whole record also shows that the state queries above leave no line in it.
  EXPECT_EQ(std::vector<std::string>{"SetSceneSchemeAsync All Same Size"}, video_->Calls());
}

TEST_F(VideoWindowsTest, LayoutMenuOffersTheOtherLayoutsOnceAtATime) {
  std::vector<std::string> offered;
  int runs = 0;
  // Declared ahead of the toolbar because the menu callback captures it by reference; it is filled
  // in before anything can open the menu.
  VideoToolbarUndocked* toolbar = nullptr;
  auto undocked = std::make_unique<VideoToolbarUndocked>(
      hostWindow_, true, clock_.Factory(),
      [&](const std::vector<plat::ui::MenuItem>& items, plat::Point, WindowId) {
        ++runs;
        for (const auto& item : items) offered.push_back(item.text);
        // Calls back into the toolbar while its menu is still running. The guard against a second
        // menu must turn this away: without it the callback would call itself without end, and
        // with it runs stays at 1.
        toolbar->ShowLayoutMenu();  // a second click while open
        // Stands for the user's choice: 32802 is the command of "Two Main + Filmstrip", whose name
        // must then reach the video controller.
        return 32802;
      });
  toolbar = undocked.get();
  ASSERT_TRUE(toolbar->Create(hostWindow_, plat::Rect{0, 0, 280, 61}));
  // Writing to the map does not change the button by itself; UpdateLayoutButton picks the face,
  // here 283 for One Main.
  toolbar->Schemes() = {{"All Same Size", false}, {"One Main + Filmstrip", true}, {"Two Main + Filmstrip", false}};
  toolbar->UpdateLayoutButton();
  EXPECT_EQ(283, toolbar->Item(604)->Picture(0));
  EXPECT_EQ(nullptr, toolbar->Item(605));  // placed by the web UI: no dock button
  video_->ClearCalls();

  plat::ui::Show(toolbar->Window(), plat::ui::ShowCmd::ShowNoActivate);
  Click(toolbar->Item(604)->Window());
  ASSERT_TRUE(Called("SetSceneSchemeAsync Two Main + Filmstrip"));
  EXPECT_EQ(1, runs);
  EXPECT_EQ((std::vector<std::string>{"All Same Size", "Two Main + Filmstrip"}), offered);

  video_->ClearCalls();
  // A command that belongs to no layout has an empty name, and then no request may be sent.
  toolbar->SelectLayout(32804);
  EXPECT_TRUE(video_->Calls().empty());

  // The delay goes through the two-second cap, so 5000 arms timer 1977 with 2000 ms. When it fires
  // it asks for the schemes once and stops.
  toolbar->ScheduleUpdate(5000);
  EXPECT_EQ(2000ms, clock_.Period(toolbar->Window(), 1977));
  clock_.Advance(2000ms);
  EXPECT_EQ(std::vector<std::string>{"GetSceneSchemesAsync"}, video_->Calls());
  EXPECT_FALSE(clock_.Running(toolbar->Window(), 1977));
}

// The real layout menu is the icon menu: a dark row with its 46-pixel
// picture per other layout, centred on the button's top.
TEST_F(VideoWindowsTest, LayoutMenuShowsTheLayoutsWithTheirPictures) {
  // Built without a menu callback, unlike the test before, so the toolbar opens its real menu.
  auto undocked = std::make_unique<VideoToolbarUndocked>(hostWindow_, true, clock_.Factory());
  VideoToolbarUndocked* toolbar = undocked.get();
  ASSERT_TRUE(toolbar->Create(hostWindow_, plat::Rect{0, 300, 280, 361}));
  toolbar->Schemes() = {{"All Same Size", false}, {"One Main + Filmstrip", true}, {"Two Main + Filmstrip", false}};
  toolbar->UpdateLayoutButton();
  plat::ui::Show(toolbar->Window(), plat::ui::ShowCmd::ShowNoActivate);
  const WindowId button = toolbar->Item(604)->Window();
  plat::Rect menu;
  std::shared_ptr<const plat::ui::Image> shown;
  // The open menu keeps the test's thread busy until it closes, so another thread waits for it,
  // notes its place and last drawn image, and sends Escape.
  std::thread person([&] {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (plat::ui::OpenMenuWindows().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    const auto open = plat::ui::OpenMenuWindows();
    if (open.empty()) return;
    menu = plat::ui::WindowRect(open.front());
    shown = plat::ui::LastPresented(open.front());
    Tool({"xdotool", "key", "Escape"});
  });
  Click(button);
  ASSERT_TRUE(xtest::RunUntil([&] { return !menu.Empty(); }));
  person.join();
  ASSERT_TRUE(shown);
  // The current layout is left out, so two rows remain, each at least as high as its 46-pixel
  // picture: 92 in all.
  EXPECT_GE(menu.Height(), 2 * 46);
  const plat::Rect r = plat::ui::WindowRect(button);
  EXPECT_EQ(menu.left, r.right);
  // The menu's middle lies on the button's top edge, with 3 pixels of tolerance: a menu 100 high
  // beside a button at 320 would start near 270.
  EXPECT_LE(std::abs(static_cast<int>(menu.top + menu.Height() / 2 - r.top)), 3);
  // Dark item faces, not the plain menu's light grey.
  const std::uint32_t face = shown->At(shown->width - 6, shown->height / 4);
  for (int shift : {0, 8, 16}) EXPECT_LT((face >> shift) & 0xFF, 0x60u) << std::hex << face;
}

TEST_F(VideoWindowsTest, SchemesFromTheVideoLayerMarkTheCurrentOne) {
  Undock();
  windows_->SetVideoLayoutSchemes({"All Same Size", "Two Main + Filmstrip"});
  // The video layer may give a shortened name; it marks the full one. With the first argument
  // false the choice goes to the undocked toolbar, while the call with true further down leaves
  // that toolbar's mark as it is.
  windows_->SelectVideoLayoutScheme(false, "Two Main");
  VideoToolbarUndocked* toolbar = windows_->Detached()->Toolbar();
  EXPECT_TRUE(toolbar->Schemes()["Two Main + Filmstrip"]);
  EXPECT_EQ(280, toolbar->Item(604)->Picture(0));
  windows_->SelectVideoLayoutScheme(true, "All Same");
  EXPECT_TRUE(toolbar->Schemes()["Two Main + Filmstrip"]);
}

TEST_F(VideoWindowsTest, BarMakesOneVideoFrameAndClosesIt) {
  VideoFrameHolder holder;
  holder.OnCloseVideoFrame();  // none yet: nothing happens
  const WindowId first = holder.OnCreateVideoFrame();
  ASSERT_NE(0u, first);
  // A second request returns the frame that exists, so a caller may ask again without checking
  // first.
  EXPECT_EQ(first, holder.OnCreateVideoFrame());
  ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(first); }));
  const std::string found = Tool({"xdotool", "search", "--name", "^Video Conference$"});
  // xdotool prints one id per line, so the number of line breaks is the number of windows with
  // that title.
  EXPECT_EQ(1, std::count(found.begin(), found.end(), '\n')) << found;
  EXPECT_NE(std::string::npos, Prop(first, "WM_CLASS").find("\"Video window\""));

  holder.OnCloseVideoFrame();
  EXPECT_FALSE(plat::ui::IsWindow(first));
  // Closing must also forget the old id; otherwise this would return a window that is gone.
  const WindowId second = holder.OnCreateVideoFrame();
  EXPECT_NE(0u, second);
  EXPECT_NE(first, second);
}

}  // namespace
