// The video windows of the hosted web UI on a real X server with openbox:
// the meeting window with its Flash control on the scripted helper. The web
// UI's videoCoordinates request places the docked video (through the video
// controller stand-in and the GUI, as the real video controller answers);
// undocking makes the detached window, its dock button and its close box
// bring the video back, and the meeting window's end takes it along.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/CommandLineOptions.h"
#include "controller/FlashControl.h"
#include "controller/InvokeXml.h"
#include "controller/PeerFixture.h"
#include "gui/DetachedVideoWnd.h"
#include "gui/Gui.h"
#include "gui/GuiMessages.h"
#include "gui/RecordingVideoController.h"
#include "gui/VideoCommands.h"
#include "gui/VideoToolbarUndocked.h"
#include "gui/VideoWindows.h"
#include "gui/ZederidWnd.h"
#include "support/LogCapture.h"
#include "support/XTestSupport.h"

namespace {

using plat::ui::WindowId;
using xtest::Hex;

// The video controller's answer to the web UI's coordinates: once a
// conference runs, the GUI places the docked video there.
class Controller : public VideoGuiController {
 public:
  using VideoGuiController::VideoGuiController;
  void VideoCoordinates(int x, int y, int width, int height) override {
    if (gui) gui->SetVideoCoordinates(true, x, y, width, height);
  }
  sswtl::Gui* gui = nullptr;
};

class VideoWindowsEndToEndTest : public xtest::XServerTest {
 protected:
  VideoWindowsEndToEndTest() : XServerTest(xtest::WithOpenbox()) {}

  void SetUp() override {
    XServerTest::SetUp();
    RecordingVideoController::State state;
    state.cameraCount = 2;
    video_->Set(state);
    controller_->gui = &gui_;
    options_.Parse({"-no_ie", "-skip_update"});
  }
  void TearDown() override {
    gui_.AttachWindows(0, 0);
    if (meeting_) meeting_->Teardown();
    meeting_.reset();
    XServerTest::TearDown();
  }

  // The meeting window, shown, with its control on the helper playing script.
  sswtl::FlashControl* Open(const std::vector<std::string>& script) {
    peer_ = std::make_unique<webuitest::FakePeer>(script);
    sswtl::ZederidWnd::Setup setup;
    setup.controller = controller_;
    setup.gui = &gui_;
    setup.options = &options_;
    setup.publishEndpoint = false;
    setup.prompt = [](WindowId, const std::string&) { return false; };
    setup.makeControl = [this](const std::shared_ptr<IGuiController>& controller, CommandLineOptions* options,
                               WindowId baseParent) -> std::unique_ptr<sswtl::IFlashControl> {
      sswtl::FlashControl::Deps deps;
      deps.movies = std::make_shared<norv::webui::PeerMovieFactory>(peer_->Options());
      deps.controller = controller;
      deps.videoCoordinates = [controller](int x, int y, int w, int h) { controller->VideoCoordinates(x, y, w, h); };
      deps.isVirtualMachine = [] { return false; };
      deps.videoConfigFolder = dir_.path();
      return std::make_unique<sswtl::FlashControl>(deps, options, baseParent);
    };
    meeting_ = sswtl::ZederidWnd::Create(setup);
    if (!meeting_) return nullptr;
    gui_.AttachWindows(meeting_->Window(), 0);
    gui_.ShowZederidWindow();
    xtest::RunUntil([&] { return meeting_->Control() && meeting_->Control()->IsFlashLoaded(); });
    return dynamic_cast<sswtl::FlashControl*>(meeting_->Control());
  }

  bool Called(const std::string& line) {
    return xtest::RunUntil([&] {
      const auto calls = video_->Calls();
      return std::find(calls.begin(), calls.end(), line) != calls.end();
    });
  }
  // The video control window's parent as xwininfo sees it.
  std::string ParentOf(WindowId window) {
    const std::string tree = Tool({"xwininfo", "-tree", "-id", Hex(window)});
    const std::size_t at = tree.find("Parent window id: ");
    return at == std::string::npos ? std::string() : tree.substr(at + 18, tree.find(' ', at + 18) - at - 18);
  }
  void Click(WindowId window) {
    ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(window); }));
    const plat::Rect r = plat::ui::ClientRect(window);
    Tool({"xdotool", "mousemove", "--window", Hex(window), std::to_string(r.Width() / 2),
          std::to_string(r.Height() / 2), "click", "1"});
  }
  WindowId Undock(sswtl::FlashControl* control) {
    gui_.UndockVideo("42", "Alice", nullptr);
    xtest::RunUntil([&] {
      auto* d = control->Video()->Detached();
      return d && plat::ui::IsVisible(d->Window());
    });
    auto* detached = control->Video()->Detached();
    return detached ? detached->Window() : 0;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<RecordingVideoController> video_ = std::make_shared<RecordingVideoController>();
  std::shared_ptr<Controller> controller_ = std::make_shared<Controller>(video_);
  sswtl::Gui gui_{controller_, std::shared_ptr<IGUI>()};
  CommandLineOptions options_;
  std::unique_ptr<webuitest::FakePeer> peer_;
  std::shared_ptr<sswtl::ZederidWnd> meeting_;
};

TEST_F(VideoWindowsEndToEndTest, WebUiPlacesTheDockedVideoAndTheDetachedWindowDocksBack) {
  testsupport::LogCapture log;
  sswtl::FlashControl* control = Open(
      {"hello", "send\tI\t<invoke name=\"FlashMessage\" returntype=\"xml\"><arguments><string>videoCoordinates</string>"
                "<string>&lt;Arguments&gt;&lt;x&gt;40&lt;/x&gt;&lt;y&gt;60&lt;/y&gt;&lt;width&gt;320&lt;/width&gt;"
                "&lt;height&gt;240&lt;/height&gt;&lt;/Arguments&gt;</string></arguments></invoke>"});
  ASSERT_NE(nullptr, control) << log.Dump();
  ASSERT_NE(nullptr, control->Video());
  const WindowId videoWindow = control->VideoControlWindow();
  ASSERT_NE(0u, videoWindow);

  // Docked: the web UI's rectangle inside the control, the size told.
  ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsVisible(videoWindow); })) << log.Dump();
  EXPECT_TRUE(Called("ChangeVideoSizeAsync 320 240"));
  const std::string info = Tool({"xwininfo", "-id", Hex(videoWindow)});
  EXPECT_NE(std::string::npos, info.find("Relative upper-left X:  40")) << info;
  EXPECT_NE(std::string::npos, info.find("Relative upper-left Y:  60")) << info;
  EXPECT_NE(std::string::npos, info.find("Width: 320")) << info;
  EXPECT_EQ(Hex(control->Window()), ParentOf(videoWindow));

  // Undocked: the detached window of its own class holds the video.
  const WindowId detached = Undock(control);
  ASSERT_NE(0u, detached);
  EXPECT_FALSE(control->IsVideoDocked());
  EXPECT_NE(std::string::npos, Prop(detached, "WM_CLASS").find("\"Zederid detached video\""));
  EXPECT_NE(std::string::npos, Prop(detached, "_NET_WM_NAME").find("Zederid #: 42 | Alice"));
  EXPECT_EQ(Hex(detached), ParentOf(videoWindow));
  EXPECT_TRUE(Called("OnNotifyDockStateChangedAsync 0"));

  // The toolbar's buttons are the control's video commands.
  auto* toolbar = control->Video()->Detached()->Toolbar();
  ASSERT_NE(nullptr, toolbar);
  Click(toolbar->Item(601)->Window());
  EXPECT_TRUE(Called("SendStartStreaming -1"));
  Click(toolbar->Item(600)->Window());
  EXPECT_TRUE(Called("EnumCamerasAsync -1"));
  video_->ClearCalls();
  Click(toolbar->Item(605)->Window());
  EXPECT_TRUE(Called("SendDockVideoAsync -1"));
  EXPECT_TRUE(Called("OnNotifyDockStateChangedAsync 1"));
  EXPECT_TRUE(control->IsVideoDocked());
  EXPECT_TRUE(xtest::RunUntil([&] { return !plat::ui::IsVisible(detached); }));
  EXPECT_EQ(Hex(control->Window()), ParentOf(videoWindow));

  // The close box docks too; the window goes.
  const WindowId again = Undock(control);
  ASSERT_EQ(detached, again);
  video_->ClearCalls();
  Tool({"wmctrl", "-i", "-c", Hex(again)});
  EXPECT_TRUE(Called("SendDockVideoAsync -1"));
  EXPECT_TRUE(xtest::RunUntil([&] { return control->IsVideoDocked() && !plat::ui::IsWindow(again); }));
  EXPECT_EQ(Hex(control->Window()), ParentOf(videoWindow));

  // The meeting window's end closes a detached window that is still open.
  const WindowId last = Undock(control);
  ASSERT_NE(0u, last);
  gui_.AttachWindows(0, 0);
  meeting_->Teardown();
  meeting_.reset();
  EXPECT_FALSE(plat::ui::IsWindow(last));
  EXPECT_FALSE(plat::ui::IsWindow(videoWindow));
}

TEST_F(VideoWindowsEndToEndTest, WithoutControllerTheControlHostsNoVideo) {
  webuitest::NullHandler handler;
  plat::ui::WindowSpec spec;
  spec.className = "Zederid window";
  spec.rect = plat::Rect{0, 0, 400, 300};
  spec.style = plat::ui::kStyleVisible;
  const WindowId host = plat::ui::Create(spec, &handler);
  ASSERT_NE(0u, host);
  {
    sswtl::FlashControl control(sswtl::FlashControl::Deps{}, &options_, 0);
    ASSERT_NE(0u, control.Create(host, plat::Rect{0, 0, 400, 300}));
    EXPECT_EQ(nullptr, control.Video());
    EXPECT_EQ(0u, control.VideoControlWindow());
    EXPECT_TRUE(control.IsVideoDocked());
    control.UndockVideo("title", nullptr);
    EXPECT_TRUE(control.IsVideoDocked());
    // The toolbars' queries go unanswered.
    plat::ui::Message query;
    query.id = sswtl::video::kIsStreaming;
    EXPECT_EQ(0, plat::ui::Send(control.Window(), std::move(query)).value_or(0));
  }
  plat::ui::Destroy(host);
}


// Minimising and restoring "with video" take the undocked video window
// along; without it only the meeting window goes.
TEST_F(VideoWindowsEndToEndTest, MinimisingAndRestoringWithVideoTakeTheDetachedWindowAlong) {
  testsupport::LogCapture log;
  sswtl::FlashControl* control = Open({"hello"});
  ASSERT_NE(nullptr, control) << log.Dump();
  const WindowId detached = Undock(control);
  ASSERT_NE(0u, detached);
  const WindowId meeting = meeting_->Window();

  control->MinimizeAppWindow(true);
  EXPECT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMinimized(detached) && plat::ui::IsMinimized(meeting); }));
  control->RestoreAppWindow(true);
  EXPECT_TRUE(xtest::RunUntil([&] { return !plat::ui::IsMinimized(detached) && !plat::ui::IsMinimized(meeting); }));

  control->MinimizeAppWindow(false);
  ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMinimized(meeting); }));
  EXPECT_FALSE(plat::ui::IsMinimized(detached));
  plat::ui::Show(detached, plat::ui::ShowCmd::Minimize);
  ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMinimized(detached); }));
  control->RestoreAppWindow(false);
  ASSERT_TRUE(xtest::RunUntil([&] { return !plat::ui::IsMinimized(meeting); }));
  EXPECT_TRUE(plat::ui::IsMinimized(detached));
}

// The video that comes back into the meeting window brings that window
// back too, whether the web UI or the detached window's dock button docks.
TEST_F(VideoWindowsEndToEndTest, DockingRestoresTheMinimisedMeetingWindow) {
  testsupport::LogCapture log;
  sswtl::FlashControl* control = Open({"hello"});
  ASSERT_NE(nullptr, control) << log.Dump();
  const WindowId meeting = meeting_->Window();

  ASSERT_NE(0u, Undock(control));
  control->MinimizeAppWindow(false);
  ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMinimized(meeting); }));
  gui_.DockVideo();
  ASSERT_TRUE(xtest::RunUntil([&] { return control->IsVideoDocked(); }));
  EXPECT_TRUE(xtest::RunUntil([&] { return !plat::ui::IsMinimized(meeting); })) << log.Dump();

  ASSERT_NE(0u, Undock(control));
  control->MinimizeAppWindow(false);
  ASSERT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMinimized(meeting); }));
  auto* toolbar = control->Video()->Detached()->Toolbar();
  ASSERT_NE(nullptr, toolbar);
  Click(toolbar->Item(605)->Window());
  ASSERT_TRUE(xtest::RunUntil([&] { return control->IsVideoDocked(); }));
  EXPECT_TRUE(xtest::RunUntil([&] { return !plat::ui::IsMinimized(meeting); })) << log.Dump();
}

}  // namespace
