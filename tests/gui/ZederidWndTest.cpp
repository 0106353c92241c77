// The meeting window on a real X server: its properties, the load of the
// web UI and the load check, reloads, the close rules, the requests it
// forwards to its control and what a second start's command line does.

#include "gui/ZederidWnd.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "gui/OkCancelDialog.h"
#include "support/LogCapture.h"
#include "platform/HandOver.h"
#include "platform/ScopedEnv.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"
#include "video/CameraInfo.h"
#include "gui/ZederidWndTestSupport.h"

namespace {

using namespace std::chrono_literals;
using plat::ui::WindowId;
using sswtl::ZederidWnd;
using namespace zederidtest;

// Builds a real meeting window and drives it with posted messages and handed-over command lines,
// while fakes for its control, timers, controller and GUI record what it asks of them. A test sets
// the flags it needs, calls Make, queues messages with Post, lets Drain run the loop until they
// are handled and then reads the records. The logs are shared with the fakes, so they carry on
// when a reload replaces the control. Timers expire when a test fires them, so no test waits out a
// pause. The parameterised suites run the same steps once for each row of a table.
class ZederidWndTest : public xtest::XServerTest {
protected:
    explicit ZederidWndTest(testsupport::XvfbServer::Options options = {}) : XServerTest(options) {}
    // Points the runtime directory at this test's own temporary directory before any window
    // exists, so that what is looked up through XDG_RUNTIME_DIR stays apart from the user's
    // session and from other tests.
    void SetUp() override {
        XServerTest::SetUp();
        env_.Set("XDG_RUNTIME_DIR", dir_.path());
    }
    // The window goes first, while its X server still runs, and the server goes last. wnd_ is null
    // when a test never got as far as Make.
    void TearDown() override {
        if (wnd_) wnd_->Teardown();
        wnd_.reset();
        // What the application's quit does with a request the web UI never
        // answered.
        controller_->ClearCallbacks();
        XServerTest::TearDown();
    }

    // Builds the window and its first control but neither shows it nor loads anything; that takes
    // Show or a reload. The window's id exists only after Create, so the GUI fake learns it last:
    // until then its HasZederidWnd answers false.
    void Make(bool publish = false) {
        ZederidWnd::Setup setup;
        setup.controller = controller_;
        setup.gui = withGui_ ? &gui_ : nullptr;
        setup.options = &options_;
        // Runs for the first control and again for each reload. All controls write to the one log,
        // so its counts run across reloads, and controlOptions_ tells which options the latest
        // control was given.
        setup.makeControl = [this](const std::shared_ptr<IGuiController>&, CommandLineOptions* options,
                                   WindowId) -> std::unique_ptr<sswtl::IFlashControl> {
            controlOptions_ = options;
            return std::make_unique<FakeControl>(controls_);
        };
        setup.makeTimers = [this](WindowId window) -> std::unique_ptr<WTL::IHostTimers> {
            return std::make_unique<FakeTimers>(timers_, window);
        };
        // Answers at once in place of a dialog. With probeWhilePrompting_ the web UI becomes
        // probed before the answer is returned, as if it had come to life while the question was
        // open.
        setup.prompt = [this](WindowId, const std::string& text) {
            prompts_.push_back(text);
            if (probeWhilePrompting_) controls_->probed = true;
            return promptAnswer_;
        };
        setup.publishEndpoint = publish;
        wnd_ = ZederidWnd::Create(std::move(setup));
        ASSERT_TRUE(wnd_);
        gui_.window = wnd_->Window();
    }

    // Only queues the message, whose payload moves along with it. Its effects can be checked after
    // Drain, RunLoop or RunUntil has run the loop.
    void Post(std::uint32_t id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0,
              std::unique_ptr<plat::ui::Payload> payload = nullptr) {
        plat::ui::Message m;
        m.id = id;
        m.wparam = wparam;
        m.lparam = lparam;
        m.payload = std::move(payload);
        plat::ui::Post(wnd_->Window(), std::move(m));
    }
    // Every message posted so far has been handled (the queue is in order).
    void Drain() {
        // Lives on the stack of Drain and notes its own message alone; other messages to its
        // window are swallowed.
        struct Marker : plat::ui::WindowHandler {
            bool seen = false;
            std::optional<std::intptr_t> OnMessage(WindowId, plat::ui::Message& m) override {
                if (m.id == plat::ui::kMsgUser + 0x300) seen = true;
                return 0;
            }
        } marker;
        const WindowId window = plat::ui::Create(&marker);
        // The marker goes behind all that is queued now. What a handler posts during this run
        // lands behind the marker in turn, so a test that depends on such a follow-up needs
        // another Drain or a RunUntil.
        plat::ui::Message m;
        m.id = plat::ui::kMsgUser + 0x300;
        plat::ui::Post(window, std::move(m));
        EXPECT_TRUE(xtest::RunUntil([&] { return marker.seen; }, testsupport::kHangLimit));
        // Must come before the marker leaves its scope, because the window calls back into it.
        plat::ui::Destroy(window);
    }
    void Show() {
        Post(sswtl::meeting::kShow);
        Drain();
    }
    // The assertion fails when the load timer is not running, so this also checks that the last
    // load started it.
    void FireLoadTimer() {
        ASSERT_TRUE(timers_->Fire(ZederidWnd::kLoadTimerId));
        Drain();
    }
    // Calls the window directly, without the queue: the decision has been made when this returns.
    // The result says whether the window took the text as a command line.
    bool CopyData(const std::u16string& text) { return wnd_->OnCopyData(text); }

    testsupport::TempDir dir_;
    platformtest::ScopedEnv env_;
    testsupport::LogCapture log_;
    std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>();
    FakeGui gui_;
    bool withGui_ = true;
    CommandLineOptions options_;
    // Points at options that the window or this fixture owns; it is there for comparing, not for
    // keeping.
    CommandLineOptions* controlOptions_ = nullptr;
    std::shared_ptr<ControlLog> controls_ = std::make_shared<ControlLog>();
    std::shared_ptr<TimerLog> timers_ = std::make_shared<TimerLog>();
    std::vector<std::string> prompts_;
    bool promptAnswer_ = true;
    bool probeWhilePrompting_ = false;
    // Declared last and so destroyed first: the window holds plain pointers to gui_ and options_,
    // which must outlive it.
    std::shared_ptr<ZederidWnd> wnd_;
};

// ---- the window

TEST_F(ZederidWndTest, ClassTitleAndMinimumSize) {
    Make();
    const WindowId window = wnd_->Window();
    EXPECT_NE(Prop(window, "WM_CLASS").find("\"Zederid window\""), std::string::npos) << Prop(window, "WM_CLASS");
    EXPECT_NE(Prop(window, "_NET_WM_NAME").find("\"Norv Zederid\""), std::string::npos);
    EXPECT_NE(Prop(window, "WM_NORMAL_HINTS").find("minimum size: 1048 by 552"), std::string::npos)
        << Prop(window, "WM_NORMAL_HINTS");
}

TEST_F(ZederidWndTest, ControlFillsTheClientAreaAfterEveryResize) {
    Make();
    // The sizes are 1300 by 800 and then 1100 by 600, both above the minimum of 1048 by 552, so
    // the size hints do not get in the way. The second checks that the control shrinks with its
    // window too.
    for (const plat::Rect& rect : {plat::Rect{10, 10, 1310, 810}, plat::Rect{0, 0, 1100, 600}}) {
        plat::ui::Place(wnd_->Window(), rect, plat::ui::ZOrder::Keep, plat::ui::kPlaceNoActivate);
        const plat::Rect client = plat::ui::ClientRect(wnd_->Window());
        // The server carries out a resize in its own time, so the control's size is polled instead
        // of read once.
        EXPECT_TRUE(xtest::RunUntil([&] {
            const plat::Rect control = plat::ui::ClientRect(controls_->window);
            return control.Width() == rect.Width() && control.Height() == rect.Height();
        }, testsupport::kHangLimit))
            << plat::ui::ClientRect(controls_->window) << " in " << client;
    }
}

TEST_F(ZederidWndTest, ShowLoadsWithTheContextAndStartsTheLoadTimer) {
    Make();
    wnd_->SetLaunchContext("<sessionParams><a>1</a></sessionParams>");
    Show();
    ASSERT_EQ(controls_->loads.size(), 1u);
    EXPECT_EQ(controls_->loads[0].xml, "<sessionParams><a>1</a></sessionParams>");
    EXPECT_TRUE(timers_->running[ZederidWnd::kLoadTimerId]);
    // The timer log holds the timer's id and its milliseconds: timer 1 for 60000, one minute.
    // Comparing the whole list also shows that showing the window starts no other timer.
    EXPECT_EQ(timers_->calls, std::vector<std::string>{"Set 1 60000"});
    EXPECT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMaximized(wnd_->Window()); }, testsupport::kHangLimit));
}

TEST_F(ZederidWndTest, WindowParametersShowItMinimised) {
    Make();
    // Has to be set before Show, since the window chooses between minimised and maximised while it
    // handles that message.
    controls_->windowParams = true;
    Show();
    EXPECT_TRUE(xtest::RunUntil([&] { return plat::ui::IsMinimized(wnd_->Window()); }, testsupport::kHangLimit));
    EXPECT_FALSE(plat::ui::IsMaximized(wnd_->Window()));
}

// ---- the load check

struct LoadCheckCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    bool movie;
    bool probedBeforeCheck;
    bool probedWhilePrompting;
    bool answer;
    int prompts;
    // Decides three expectations at once: the reload count, the number of controls made and
    // whether the load timer runs again.
    bool reloads;
};
// GoogleTest calls this to print a row in its messages; without it the row would appear as raw
// bytes.
void PrintTo(const LoadCheckCase& row, std::ostream* out) { *out << row.name; }

// The user is asked only when a web UI object exists and has not been probed. A yes reloads only
// if it is still unprobed when the prompt returns: in ProbeDuringPromptMeansNoReload the answer is
// yes, yet nothing reloads.
const LoadCheckCase kLoadCheckCases[] = {
    {"SilentWebUiPromptsAndYesReloads", true, false, false, true, 1, true},
    {"NoLeavesItAlone", true, false, false, false, 1, false},
    {"ProbeDuringPromptMeansNoReload", true, false, true, true, 1, false},
    {"ProbedWebUiIsNotAsked", true, true, false, true, 0, false},
    {"NoMovieObjectIsNotAsked", false, false, false, true, 0, false},
};

class LoadCheckTest : public ZederidWndTest, public ::testing::WithParamInterface<LoadCheckCase> {};

TEST_P(LoadCheckTest, PromptsOnceAfterTheLoad) {
    const LoadCheckCase& row = GetParam();
    Make();
    // The first control exists already, but it reads these flags from the shared log on each call,
    // so setting them before the timer fires is early enough.
    controls_->movie = row.movie;
    controls_->probed = row.probedBeforeCheck;
    promptAnswer_ = row.answer;
    probeWhilePrompting_ = row.probedWhilePrompting;
    Show();
    FireLoadTimer();
    // The timer fires once; only a reload starts it again.
    EXPECT_EQ(timers_->running[ZederidWnd::kLoadTimerId], row.reloads);
    EXPECT_EQ(static_cast<int>(prompts_.size()), row.prompts);
    if (row.prompts) {
        EXPECT_EQ(prompts_[0], ZederidWnd::kReloadPrompt);
    }
    EXPECT_EQ(wnd_->ReloadCount(), row.reloads ? 1 : 0);
    // Make accounts for one control and a reload for one more, hence 2 or 1.
    EXPECT_EQ(controls_->made, row.reloads ? 2 : 1);
}

// The generator puts the row's name where an index would stand, as in
// Cases/LoadCheckTest.PromptsOnceAfterTheLoad/NoLeavesItAlone, so a single row can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(Cases, LoadCheckTest, ::testing::ValuesIn(kLoadCheckCases),
                         [](const ::testing::TestParamInfo<LoadCheckCase>& info) { return info.param.name; });

TEST_F(ZederidWndTest, EveryReloadGetsOnePromptOfItsOwn) {
    Make();
    // probed stays false and the prompt keeps its default answer of yes, so each check leads to a
    // prompt and a reload, and each reload closes the control before it: two checks, two closed.
    controls_->movie = true;
    Show();
    FireLoadTimer();
    ASSERT_EQ(wnd_->ReloadCount(), 1);
    FireLoadTimer();
    EXPECT_EQ(prompts_.size(), 2u);
    EXPECT_EQ(wnd_->ReloadCount(), 2);
    EXPECT_EQ(controls_->closed, 2);
}

// ---- reloads

TEST_F(ZederidWndTest, ReloadWithClearedSessionRewritesTheContext) {
    Make();
    wnd_->SetLaunchContext(
        "<sessionParams><sessionToken>t</sessionToken><attendeeName>Ann</attendeeName><x>1</x></sessionParams>");
    Show();
    // An lparam of 1 asks for the session to be cleared. The controller fake passes the context
    // through the real FlashContext, which here drops the token, turns attendeeName into loginName
    // and leaves x alone.
    Post(sswtl::meeting::kReload, 0, 1);
    Drain();
    ASSERT_EQ(controls_->loads.size(), 2u);
    EXPECT_EQ(controls_->loads[1].xml, "<sessionParams><loginName>Ann</loginName><x>1</x></sessionParams>");
    // The window must keep the rewritten context and not just hand it to the control, or the plain
    // reload below would bring the old token back.
    EXPECT_EQ(wnd_->GetLaunchContext().xml, controls_->loads[1].xml);
    EXPECT_EQ(controls_->closed, 1);
    EXPECT_EQ(timers_->calls, (std::vector<std::string>{"Set 1 60000", "Set 1 60000"}));

    // A plain reload keeps the context as it is.
    Post(sswtl::meeting::kReload, 0, 0);
    Drain();
    EXPECT_EQ(controls_->loads[2].xml, controls_->loads[1].xml);
}

// Hosts that keep ending soon after their start are started again after
// pauses that double up to a minute; a reload meanwhile brings the new host
// itself, and the start that waited does not follow it.
TEST_F(ZederidWndTest, HostsEndingOneAfterTheOtherAreStartedAgainAfterGrowingPauses) {
    Make();
    Show();
    // The first end is answered by a reload at once, with no pause: the count is 1 before any
    // timer has fired.
    Post(sswtl::meeting::kHostEnded);
    Drain();
    EXPECT_EQ(wnd_->ReloadCount(), 1);
    std::vector<std::string> pauses;
    for (int end = 2; end <= 8; ++end) {
        Post(sswtl::meeting::kHostEnded);
        Drain();
        EXPECT_EQ(wnd_->ReloadCount(), end - 1) << end;
        // Read before the timer fires, because the reload that follows starts the load timer again
        // and its entry would then be the last one.
        pauses.push_back(timers_->calls.back());
        ASSERT_TRUE(timers_->Fire(ZederidWnd::kHostRestartTimerId)) << end;
        Drain();
        EXPECT_EQ(wnd_->ReloadCount(), end) << end;
    }
    // Ends 2 to 8, one pause each: 2 seconds doubled up to 32 at end 6. Doubling again would give
    // 64000, so end 7 gets the limit of 60000, and end 8 stays there.
    EXPECT_EQ(pauses, (std::vector<std::string>{"Set 3 2000", "Set 3 4000", "Set 3 8000", "Set 3 16000",
                                                "Set 3 32000", "Set 3 60000", "Set 3 60000"}));

    // The ninth end only leaves a start waiting, so the count stays at 8. The reload then makes it
    // 9 and stops the restart timer, which is why firing that timer fails; if it still ran, a
    // second new host would follow.
    Post(sswtl::meeting::kHostEnded);
    Drain();
    EXPECT_EQ(wnd_->ReloadCount(), 8);
    Post(sswtl::meeting::kReload, 0, 0);
    Drain();
    EXPECT_EQ(wnd_->ReloadCount(), 9);
    EXPECT_FALSE(timers_->Fire(ZederidWnd::kHostRestartTimerId));
    // A host that kept its page long enough: the next end is a first one.
    ASSERT_TRUE(timers_->Fire(ZederidWnd::kHostSteadyTimerId));
    Drain();
    Post(sswtl::meeting::kHostEnded);
    Drain();
    EXPECT_EQ(wnd_->ReloadCount(), 10);
    // One control from Make and one for each of the ten reloads.
    EXPECT_EQ(controls_->made, 11);
}

TEST_F(ZederidWndTest, ReloadWithACommandLineTakesItsOptions) {
    Make();
    wnd_->SetLaunchContext("<sessionParams><conferenceId>old</conferenceId></sessionParams>");
    Show();
    // The payload's text is the new command line. The window has it parsed by the controller and
    // from then on uses the parsed options in place of those given in its setup.
    Post(sswtl::meeting::kReload, 0, 0, std::make_unique<sswtl::TextPayload>("https://h/norv/1/2"));
    Drain();
    ASSERT_EQ(controls_->loads.size(), 2u);
    ASSERT_NE(wnd_->Options(), &options_);
    EXPECT_EQ(wnd_->Options()->url(), "https://h/norv/1/2");
    // The new control must get the very same options object that the window now answers with, not
    // the earlier one.
    EXPECT_EQ(controlOptions_, wnd_->Options());
    // The new link decides the meeting, not the old context.
    EXPECT_EQ(controls_->loads[1].xml, "");
}

// A new meeting's reload can arrive while the control runs a dialog of its
// own (the camera setup): the control stays until its call has ended.
TEST_F(ZederidWndTest, AReloadDuringTheControlsDialogKeepsTheOldControlUntilTheDialogEnds) {
    Make();
    Show();
    controls_->duringCameraSetup = [this] {
        controls_->duringCameraSetup = nullptr;
        // The dialog's loop handles the reload, then the dialog ends.
        struct Ender : plat::ui::WindowHandler {
            std::optional<std::intptr_t> OnMessage(WindowId, plat::ui::Message& m) override {
                if (m.id == plat::ui::kMsgUser + 0x301) plat::ui::PostQuit(0);
                return 0;
            }
        } ender;
        const WindowId end = plat::ui::Create(&ender);
        Post(sswtl::meeting::kReload, 0, 0, std::make_unique<sswtl::TextPayload>("https://h/norv/1/2"));
        plat::ui::Message quit;
        quit.id = plat::ui::kMsgUser + 0x301;
        plat::ui::Post(end, std::move(quit));
        plat::ui::RunLoop();
        plat::ui::Destroy(end);
        // Still inside the old control's call: the reload is complete and the second control
        // exists, while the first must stay alive until this function has returned.
        EXPECT_EQ(wnd_->ReloadCount(), 1);
        EXPECT_EQ(controls_->made, 2);
    };
    plat::ui::Message setup;
    setup.id = sswtl::meeting::kCameraSetup;
    setup.lparam = 2;
    // The list is empty but not null; a null list is not forwarded to the control at all, as the
    // CameraSetupNullList row shows.
    setup.payload = std::make_unique<sswtl::CameraListPayload>(std::make_shared<const IGUI::CameraList>());
    // Send handles the message before it returns, so the dialog's call is over and the old control
    // can be gone when the checks below run.
    plat::ui::Send(wnd_->Window(), std::move(setup));
    EXPECT_FALSE(controls_->destroyedInCameraSetup);
    EXPECT_EQ(controls_->destroyed, 1);
    EXPECT_EQ(controls_->closed, 1);
    ASSERT_NE(wnd_->Control(), nullptr);
    // The log keeps the window of the control created last, so equality means that the window has
    // switched to the new control.
    EXPECT_EQ(wnd_->Control()->Window(), controls_->window);
    EXPECT_EQ(wnd_->Options()->url(), "https://h/norv/1/2");
}

// ---- closing

TEST_F(ZederidWndTest, CloseWithAStoredWarningTheUserCancelsStaysOpen) {
    Make();
    controls_->movie = true;
    controls_->confirmClose = false;
    // The window is expected to survive and no quit comes, so the test uses Drain here; RunLoop
    // would have nothing to end it.
    Post(plat::ui::kMsgClose);
    Drain();
    EXPECT_TRUE(plat::ui::IsWindow(wnd_->Window()));
    EXPECT_EQ(controls_->calls, std::vector<std::string>{"ConfirmAppClose"});
}

TEST_F(ZederidWndTest, CloseForGoodNeverAsksAndEndsTheLoop) {
    Make();
    controls_->movie = true;
    // The stored answer would keep the window open, but clearing the warning sets it to true in
    // the fake. Closing therefore works only if the window clears first and confirms second, the
    // order checked at the end.
    controls_->confirmClose = false;
    // Kept from before the close, since the window object answers 0 once its window is gone.
    const WindowId window = wnd_->Window();
    Post(sswtl::meeting::kCloseForGood);
    // The window's quit ends this loop: RunLoop answers its exit code.
    EXPECT_EQ(plat::ui::RunLoop(), 0);
    EXPECT_FALSE(plat::ui::IsWindow(window));
    EXPECT_EQ(wnd_->Window(), 0u);
    EXPECT_EQ(controls_->calls, (std::vector<std::string>{"ClearAppCloseWarning", "ConfirmAppClose"}));
    EXPECT_EQ(controls_->closed, 1);
}

TEST_F(ZederidWndTest, CloseWithoutMovieDoesNotAsk) {
    Make();
    // This no must go unheard: without a web UI object the window closes and makes no call to the
    // control.
    controls_->confirmClose = false;
    Post(plat::ui::kMsgClose);
    EXPECT_EQ(plat::ui::RunLoop(), 0);
    EXPECT_EQ(wnd_->Window(), 0u);
    EXPECT_TRUE(controls_->calls.empty());
}

// ---- requests forwarded to the control

struct ForwardCase {
    const char* name;
    std::uint32_t id;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    // A function and not a payload, because posting moves the payload into the message and the
    // table is constant: each run needs a fresh one.
    std::function<std::unique_ptr<plat::ui::Payload>()> payload;
    const char* call;  // "" for none
    // Sets whether a web UI object exists. The rows with false therefore also show that their
    // requests get through without one, or, for RestoreWithoutMovie, that the request is dropped.
    bool needsMovie;
};
void PrintTo(const ForwardCase& row, std::ostream* out) { *out << row.name; }

std::unique_ptr<plat::ui::Payload> None() { return nullptr; }

// One message can lead to different calls: kVideo without a payload only shows or hides, and with
// a rectangle it goes to SetVideoRectAndShow. A payload whose list or name is null reaches no
// call.
const ForwardCase kForwardCases[] = {
    {"ShowVideo", sswtl::meeting::kVideo, 1, 0, None, "ShowVideoWindow 1", false},
    {"VideoRect", sswtl::meeting::kVideo, 1, 0,
     [] { return std::unique_ptr<plat::ui::Payload>(new sswtl::VideoRectPayload(IGUI::VideoRect{1, 2, 3, 4})); },
     "SetVideoRectAndShow 1 1,2,3,4", false},
    {"Dock", sswtl::meeting::kDockVideo, 0, 0, None, "DockVideo", false},
    {"UndockWithRect", sswtl::meeting::kUndockVideo, 0, 0,
     [] {
         auto p = std::make_unique<sswtl::UndockPayload>();
         p->title = "Zederid #: 1 | Ann";
         // The control fake logs only the width after the title, hence the 320 at the end of the
         // expected call; without a rectangle it would log a dash.
         p->rect = std::make_unique<IGUI::VideoRect>(IGUI::VideoRect{0, 0, 320, 240});
         return std::unique_ptr<plat::ui::Payload>(std::move(p));
     },
     "UndockVideo Zederid #: 1 | Ann 320", false},
    {"CameraSetupNullList", sswtl::meeting::kCameraSetup, 0, 2,
     [] { return std::unique_ptr<plat::ui::Payload>(new sswtl::CameraListPayload(nullptr)); }, "", false},
    {"SceneSchemes", sswtl::meeting::kSceneSchemes, 0, 0,
     [] {
         return std::unique_ptr<plat::ui::Payload>(
             new sswtl::SchemeSetPayload(std::make_unique<IGUI::SchemeSet>(IGUI::SchemeSet{"a", "b"})));
     },
     "SetVideoLayoutSchemes 2", false},
    {"SceneScheme", sswtl::meeting::kSceneScheme, 0, 0,
     [] {
         return std::unique_ptr<plat::ui::Payload>(
             new sswtl::SchemeNamePayload(std::make_unique<std::string>("grid")));
     },
     "SelectVideoLayoutScheme 0 grid", false},
    {"SceneSchemeNullName", sswtl::meeting::kSceneScheme, 0, 0,
     [] { return std::unique_ptr<plat::ui::Payload>(new sswtl::SchemeNamePayload(nullptr)); }, "", false},
    {"CloseCameraSetup", sswtl::meeting::kCloseCameraSetup, 0, 0, None, "CloseCameraSetupAndDock", false},
    {"StreamingStopped", sswtl::meeting::kStreamingStopped, 0, 0, None, "OnStreamingStopped", false},
    {"StreamingStarted", sswtl::meeting::kStreamingStarted, 0, 0, None, "OnStreamingStarted", false},
    {"StreamingCapable", sswtl::meeting::kStreamingCapable, 0, 0, None, "RefreshCameraSetup", false},
    {"DockState", sswtl::meeting::kDockStateChanged, 1, 0, None, "OnDockedStateChanged 1", false},
    {"RestoreWithMovie", sswtl::meeting::kRestore, 0, 1, None, "RestoreAppWindow 1", true},
    {"RestoreWithoutMovie", sswtl::meeting::kRestore, 0, 1, None, "", false},
    {"MinimizeWithMovie", sswtl::meeting::kMinimize, 0, 0, None, "MinimizeAppWindow 0", true},
    {"CameraSetupClosed", sswtl::meeting::kCameraSetupClosed, 0, 0, None, "NotifyVideoControl", false},
};

class ForwardTest : public ZederidWndTest, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardTest, ReachesTheControl) {
    const ForwardCase& row = GetParam();
    Make();
    controls_->movie = row.needsMovie;
    Post(row.id, row.wparam, row.lparam, row.payload());
    Drain();
    // Compares the whole list, so an additional call fails the test as much as a missing one. An
    // empty expected call stands for an empty list.
    EXPECT_EQ(controls_->calls, *row.call ? std::vector<std::string>{row.call} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ForwardTest, ::testing::ValuesIn(kForwardCases),
                         [](const ::testing::TestParamInfo<ForwardCase>& info) { return info.param.name; });

// ---- a second start

struct SecondStartCase {
    const char* name;
    const char16_t* text;
    const char* meetingUrl;
    bool host;
    bool loaded;
    bool connected;
    // What OnCopyData returns: true when the text starts with the prefix, even if all that follows
    // is nothing or a restore.
    bool taken;
    const char* dialogTitle;  // "" for none
    const char* dialogOk;
    // Also the expected number of times the UI connections are closed, since an immediate reload
    // closes them once.
    int immediateReloads;
    int restores;
    int switches;  // terminate requests sent at once
};
void PrintTo(const SecondStartCase& row, std::ostream* out) { *out << row.name; }

// A saml_url wins over everything and switches at once. The meeting already open, compared without
// its query, is only restored. For another link with the web UI not loaded, the connection decides
// between a reload at once and the question whether to leave. With it loaded, the window is
// restored and the dialog depends on the meeting: hosting, attending, or none when the URL is
// "-1". The dialog's number is the link's last part, so /norv/7/8 gives #8; /norv/7 has none and
// brings no dialog.
const SecondStartCase kSecondStartCases[] = {
    {"EmptyCommandLineRestores", u"Multiinstance:", "https://h/norv/1/2", true, true, false, true, "", "", 0, 1, 0},
    {"EmptyCommandLineNotLoadedNoRestore", u"Multiinstance:", "-1", true, false, true, true, "", "", 0, 0, 0},
    {"SameMeetingRestores", u"Multiinstance:https://h/norv/1/2?t=x", "https://h/norv/1/2", true, true, false, true,
     "", "", 0, 1, 0},
    {"SamlSwitchesEvenInAMeeting", u"Multiinstance:https://h/a?saml_url=x", "https://h/norv/1/2", true, true, true,
     true, "", "", 0, 0, 1},
    {"NotLoadedNotConnectedReloads", u"Multiinstance:https://h/norv/7/8", "https://h/norv/1/2", true, false, false,
     true, "", "", 1, 1, 0},
    {"NotLoadedButConnectedInMeetingAsksToLeave", u"Multiinstance:https://h/norv/7/8", "https://h/norv/1/2", true,
     false, true, true, "Norv Zederid", "Yes", 0, 0, 0},
    {"HostingAnotherMeeting", u"Multiinstance:https://h/norv/7/8", "https://h/norv/1/2", true, true, true, true,
     "Zederid Conflict!", "End Zederid", 0, 1, 0},
    {"AttendingAnotherMeeting", u"Multiinstance:https://h/norv/7/8", "https://h/norv/1/2", false, true, true, true,
     "Zederid Conflict!", "Exit Zederid", 0, 1, 0},
    {"NoMeetingJoins", u"Multiinstance:https://h/norv/7/8", "-1", true, true, true, true, "Join Zederid: #8",
     "Join Zederid", 0, 1, 0},
    {"NoMeetingIdNoDialog", u"Multiinstance:https://h/norv/7", "https://h/norv/1/2", true, true, true, true, "", "",
     0, 1, 0},
    {"PrefixNotAtStartIsLync", u" Multiinstance:https://h/norv/7/8", "-1", true, true, true, false, "", "", 0, 0, 0},
};

class SecondStartTest : public ZederidWndTest, public ::testing::WithParamInterface<SecondStartCase> {};

TEST_P(SecondStartTest, Decides) {
    const SecondStartCase& row = GetParam();
    controller_->meetingUrl = row.meetingUrl;
    controller_->host = row.host;
    controller_->connected = row.connected;
    gui_.loaded = row.loaded;
    Make();
    // No loop runs between this call and the checks, so the counts show what was decided at once,
    // before any dialog is answered or posted reload handled.
    EXPECT_EQ(CopyData(row.text), row.taken);
    EXPECT_EQ(wnd_->Dialogs().OpenCount(), *row.dialogTitle ? 1u : 0u);
    EXPECT_EQ(wnd_->LastDialog().title, row.dialogTitle);
    EXPECT_EQ(wnd_->LastDialog().ok, row.dialogOk);
    EXPECT_EQ(gui_.reloads, row.immediateReloads);
    EXPECT_EQ(gui_.restores, row.restores);
    EXPECT_EQ(controller_->terminateRequests, row.switches);
    EXPECT_EQ(controller_->connectionsClosed, row.immediateReloads);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondStartTest, ::testing::ValuesIn(kSecondStartCases),
                         [](const ::testing::TestParamInfo<SecondStartCase>& info) { return info.param.name; });

TEST_F(ZederidWndTest, EmptyCommandLineIsLogged) {
    // With the web UI not loaded, this is the state in which an empty command line neither
    // restores nor reloads.
    controller_->connected = true;
    Make();
    EXPECT_TRUE(CopyData(u"Multiinstance:"));
    EXPECT_TRUE(log_.Contains("The command line is empty."));
}

TEST_F(ZederidWndTest, JoinTextUsesTypographicApostrophes) {
    gui_.loaded = true;
    Make();
    CopyData(u"Multiinstance:https://h/norv/7/8");
    // rfind from position 0 matches only at the start, so this is a test for a prefix. The three
    // bytes are U+2019 in UTF-8, and the last escape ends at the r because that is no hexadecimal
    // digit.
    EXPECT_EQ(wnd_->LastDialog().message.rfind("If you\xE2\x80\x99re ready to join the meeting", 0), 0u);
}

// A double click on the meeting's link starts the launcher twice: its one
// question is asked once, another meeting's is asked besides, and once the
// question is answered the same link asks again.
TEST_F(ZederidWndTest, RepeatedCommandLineIsAskedOnce) {
    gui_.loaded = true;
    Make();
    EXPECT_TRUE(CopyData(u"Multiinstance:https://h/norv/7/8"));
    // Still counts as taken although no second dialog opens: the launcher's text was meant for
    // this window.
    EXPECT_TRUE(CopyData(u"Multiinstance:https://h/norv/7/8"));
    EXPECT_EQ(wnd_->Dialogs().OpenCount(), 1u);
    EXPECT_TRUE(CopyData(u"Multiinstance:https://h/norv/7/9"));
    EXPECT_EQ(wnd_->Dialogs().OpenCount(), 2u);
    WindowId dialog = 0;
    ASSERT_TRUE(xtest::RunUntil([&] {
        std::istringstream found(Tool({"xdotool", "search", "--onlyvisible", "--name", "^Join Zederid: #8$"}));
        return static_cast<bool>(found >> dialog);
    }, testsupport::kHangLimit));
    // On the screen too: one such window.
    std::istringstream shown(Tool({"xdotool", "search", "--onlyvisible", "--name", "^Join Zederid: #8$"}));
    WindowId another = 0;
    // True when the search output holds one window id and no second.
    EXPECT_TRUE(shown >> another && !(shown >> another));
    // Escape cancels the dialog for #8 and leaves the one for #9, so the count falls to 1. The
    // same link then brings it back to 2, and no terminate request has been sent.
    Tool(xtest::XdotoolKeys("Escape", dialog));
    ASSERT_TRUE(xtest::RunUntil([&] { return wnd_->Dialogs().OpenCount() == 1; }, testsupport::kHangLimit));
    EXPECT_TRUE(CopyData(u"Multiinstance:https://h/norv/7/8"));
    EXPECT_EQ(wnd_->Dialogs().OpenCount(), 2u);
    EXPECT_EQ(controller_->terminateRequests, 0);
}

TEST_F(ZederidWndTest, HandedOverSignInStaysOutOfTheLog) {
    gui_.loaded = true;
    Make();
    CopyData(u"Multiinstance:https://h/norv/7/8?sessionToken=s3cret");
    EXPECT_TRUE(log_.Contains("[multiinstance] OnCopyData received Multiinstance:https://h/norv/7/8?***"));
    // The line above shows that the link is logged up to its query; this one shows that the token
    // does not appear in another entry either.
    EXPECT_FALSE(log_.Contains("s3cret"));
}

// Cancel leaves the meeting alone; OK (Return on the default button) asks the
// web UI to end its session and reloads.
TEST_F(ZederidWndTest, DialogAnswersByKeyboard) {
    controller_->meetingUrl = "https://h/norv/1/2";
    gui_.loaded = true;
    Make();
    // Each dialog runs on its own X connection, and the server may give a
    // new connection the id range of one that just closed: the second
    // dialog can have the first one's window id. So each dialog is found
    // only once the previous one is off the screen.
    auto visibleDialogs = [&] {
        return Tool({"xdotool", "search", "--onlyvisible", "--name", "^Zederid Conflict!$"});
    };
    // Escape comes first: the single terminate request expected after the loop can then only be
    // the one from Return, which shows that Escape sent none.
    for (const char* key : {"Escape", "Return"}) {
        SCOPED_TRACE(key);
        CopyData(u"Multiinstance:https://h/norv/7/8");
        WindowId dialog = 0;
        ASSERT_TRUE(xtest::RunUntil([&] {
            std::istringstream found(visibleDialogs());
            return static_cast<bool>(found >> dialog);
        }, testsupport::kHangLimit));
        Tool(xtest::XdotoolKeys(key, dialog));
        ASSERT_TRUE(xtest::RunUntil([&] { return wnd_->Dialogs().OpenCount() == 0; }, testsupport::kHangLimit));
        ASSERT_TRUE(xtest::RunUntil([&] { return visibleDialogs().find_first_not_of(" \n") == std::string::npos; },
                                    testsupport::kHangLimit));
    }
    EXPECT_TRUE(xtest::RunUntil([&] { return controller_->terminateRequests == 1; }, testsupport::kHangLimit))
        << log_.Dump();
    // The request alone does not reload. That waits for the web UI's answer or the fallback timer,
    // and neither comes in this test.
    EXPECT_EQ(gui_.reloads, 0);
}

// Under a window manager: when the meeting window gets the keyboard (shown,
// or activated again after another window had it), the web UI's control
// gets it, wherever the pointer is; typed through XTEST.
class ZederidWndKeyboardTest : public ZederidWndTest {
protected:
    // Activation and the active-window property are the work of a window manager, so the server
    // starts with Openbox.
    ZederidWndKeyboardTest() : ZederidWndTest(xtest::WithOpenbox()) {}
    // xdotool prints the id in decimal. When it prints nothing, strtoull gives 0, which matches no
    // real window, and the polling goes on.
    bool Active(WindowId window) {
        return xtest::RunUntil(
            [&] { return std::strtoull(Tool({"xdotool", "getactivewindow"}).c_str(), nullptr, 10) == window; },
            testsupport::kHangLimit);
    }
    // The window manager tells the meeting window it is active before the
    // window has handed the keyboard on: keys typed in between are its own.
    bool ControlHasTheKeyboard() {
        // With -f xdotool reports the window that really holds the focus; otherwise it may name a
        // parent, and the control is a child of the meeting window.
        return xtest::RunUntil(
            [&] { return std::strtoull(Tool({"xdotool", "getwindowfocus", "-f"}).c_str(), nullptr, 10) == controls_->window; },
            testsupport::kHangLimit);
    }
};

TEST_F(ZederidWndKeyboardTest, TheWebUiGetsTheKeysTypedIntoTheWindow) {
    Make();
    Show();
    const WindowId meeting = wnd_->Window();
    ASSERT_TRUE(Active(meeting));
    ASSERT_TRUE(ControlHasTheKeyboard());
    // The pointer off the client area: on the title bar above it (the
    // window fills the screen below that).
    const plat::Rect client = plat::ui::WindowRect(meeting);
    // Makes sure that there is a title bar above the client area, so that half of top is a row
    // inside it: a top of 20 puts the pointer at 10.
    ASSERT_GT(client.top, 2);
    Tool({"xdotool", "mousemove", std::to_string((client.left + client.right) / 2), std::to_string(client.top / 2)});
    Tool(xtest::XdotoolKeys("a b c"));
    EXPECT_TRUE(xtest::RunUntil([&] { return controls_->keys == 3; }, testsupport::kHangLimit)) << controls_->keys;

    // Another window takes the keyboard, then the meeting window again.
    xtest::QuietHandler quiet;
    plat::ui::WindowSpec spec;
    spec.title = "Other";
    spec.rect = plat::Rect{2000, 100, 2400, 400};
    spec.style = plat::ui::kStyleCaption | plat::ui::kStyleVisible;
    const WindowId other = plat::ui::Create(spec, &quiet);
    ASSERT_TRUE(Active(other));
    Tool({"xdotool", "windowactivate", xtest::Hex(meeting)});
    ASSERT_TRUE(Active(meeting));
    ASSERT_TRUE(ControlHasTheKeyboard());
    Tool(xtest::XdotoolKeys("d"));
    // Three keys from before and this one: the control got the new key and none in between.
    EXPECT_TRUE(xtest::RunUntil([&] { return controls_->keys == 4; }, testsupport::kHangLimit)) << controls_->keys;
    // The handler is a local of this test, so its window has to go before it does.
    plat::ui::Destroy(other);
}

// Whichever of the web UI's answer and the fallback timer comes first
// reloads, and only it.
struct SwitchCase {
    const char* name;
    bool answer;
    bool timer;
    // Matters only when both come; with one of them alone there is no order to choose.
    bool answerFirst;
};
void PrintTo(const SwitchCase& row, std::ostream* out) { *out << row.name; }

const SwitchCase kSwitchCases[] = {
    {"AnswerOnly", true, false, true},
    {"TimerOnly", false, true, false},
    {"AnswerThenTimer", true, true, true},
    {"TimerThenAnswer", true, true, false},
};

class SwitchTest : public ZederidWndTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, ReloadsOnce) {
    const SwitchCase& row = GetParam();
    controller_->meetingUrl = "https://h/norv/1/2";
    controller_->connected = true;
    gui_.loaded = true;
    Make();
    CopyData(u"Multiinstance:https://h/a?saml_url=next");
    ASSERT_EQ(controller_->terminateRequests, 1);
    // The fallback timer is number 2 and runs for 1.5 seconds. It stands alone because this test
    // never shows the window, so no load timer has been started.
    EXPECT_EQ(timers_->calls, std::vector<std::string>{"Set 2 1500"});
    // A timer that was stopped meanwhile may still have its expiry queued.
    auto fireTimer = [&] {
        // Marks the timer as running even if the answer has stopped it, so that Fire delivers the
        // late expiry, which must not reload a second time.
        timers_->running[ZederidWnd::kTerminateTimerId] = true;
        timers_->Fire(ZederidWnd::kTerminateTimerId);
        Drain();
    };
    if (row.answer && row.answerFirst) {
        controller_->Answer();
        Drain();
    }
    if (row.timer) fireTimer();
    // After the timer this answer comes too late: whatever callback is still stored must not lead
    // to another reload.
    if (row.answer && !row.answerFirst) controller_->Answer();
    Drain();
    EXPECT_EQ(gui_.reloads, 1);
    EXPECT_EQ(controller_->connectionsClosed, 1);
    EXPECT_EQ(wnd_->ReloadCount(), 1);
    // The window was never shown, so the single load is the one the switch's reload brought.
    ASSERT_EQ(controls_->loads.size(), 1u);
    EXPECT_EQ(wnd_->Options()->url(), "https://h/a?saml_url=next");
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

// ---- Lync requests

struct LyncCase {
    const char* name;
    const char16_t* text;
    const char* error;  // "" when the request goes through
    const char* call;
};
void PrintTo(const LyncCase& row, std::ostream* out) { *out << row.name; }

// The contacts run from "Contacts=" to the next quote, and the account from "lyncUser=sip:" to the
// next quote or ampersand, so "sip:me&x=1" gives "me". A missing part, a missing end or an empty
// account is an error. ContactsWithoutQuote lacks both ends and reports the contacts.
const LyncCase kLyncCases[] = {
    {"Valid", u"\"Contacts=sip:a@x;sip:b@x\" \"lyncUser=sip:me@x\"", "", "ProcessLyncRequest me@x sip:a@x;sip:b@x"},
    {"UserEndsAtAmpersand", u"Contacts=c\" lyncUser=sip:me&x=1", "", "ProcessLyncRequest me c"},
    {"ContactsWithoutQuote", u"Contacts=sip:a@x lyncUser=sip:me@x", "Failed to parse contacts", ""},
    {"NoContacts", u"lyncUser=sip:me@x\"", "Failed to parse contacts", ""},
    {"NoUser", u"Contacts=c\"", "Failed to parse lync user", ""},
    {"EmptyUser", u"Contacts=c\" lyncUser=sip:\"", "Failed to parse lync user", ""},
    {"UserWithoutEnd", u"Contacts=c\" lyncUser=sip:me", "Failed to parse lync user", ""},
};

class LyncTest : public ZederidWndTest, public ::testing::WithParamInterface<LyncCase> {};

TEST_P(LyncTest, Parses) {
    const LyncCase& row = GetParam();
    Make();
    // False even for a valid request: the control fake answers true, but the text lacks the prefix
    // and so does not count as a second start's command line.
    EXPECT_FALSE(CopyData(row.text));
    if (*row.error) {
        EXPECT_TRUE(log_.Contains(row.error, norv::log::ERROR));
        EXPECT_TRUE(controls_->calls.empty());
    } else {
        EXPECT_EQ(controls_->calls, std::vector<std::string>{row.call});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LyncTest, ::testing::ValuesIn(kLyncCases),
                         [](const ::testing::TestParamInfo<LyncCase>& info) { return info.param.name; });

// ---- the hand-over endpoint

TEST_F(ZederidWndTest, PublishesTheHandOverEndpointWhileItExists) {
    gui_.loaded = true;
    Make(true);
    ASSERT_TRUE(plat::proc::FindInstance(ZederidWnd::kClassName).found);
    // The sender waits for the window's answer, which this thread gives only while it runs the
    // loop. Sending from here would block the very loop that has to reply, so it runs on a thread
    // of its own.
    auto sent = std::async(std::launch::async, [] {
        return plat::proc::SendCopyData(ZederidWnd::kClassName, u"Multiinstance:", testsupport::kHangLimit);
    });
    // Asks without waiting whether the sender is done, so the loop keeps handling events between
    // the checks.
    ASSERT_TRUE(xtest::RunUntil([&] { return sent.wait_for(0s) == std::future_status::ready; },
                                testsupport::kHangLimit));
    EXPECT_TRUE(sent.get());
    EXPECT_TRUE(log_.Contains("The command line is empty."));
    // The endpoint has to disappear here, while the object still exists. The fixture's TearDown
    // calls Teardown once more, so a second call must do no harm.
    wnd_->Teardown();
    EXPECT_FALSE(plat::proc::FindInstance(ZederidWnd::kClassName).found);
}

}  // namespace
