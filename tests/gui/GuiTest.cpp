/*
 * Checks how sswtl::Gui turns calls, made from any thread, into window messages, tray calls and
 * controller calls. Recording windows, a recording tray and a recording controller note what
 * reaches them, and a test compares the notes with an expected list in order. The first groups
 * attach bare windows and drain the queue by hand; the later ones run the real loop on a thread of
 * its own, with factories that supply fake parts. Messages are handled on the thread that made the
 * window, so that thread must drain or run its loop before the notes are read.
 */
#include "gui/Gui.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/CommandLineOptions.h"
#include "gui/GuiMessages.h"
#include "gui/IControlBar.h"
#include "gui/IGuiController.h"
#include "gui/IMeetingWindow.h"
#include "gui/IUpdateCheck.h"
#include "log/LogEngine.h"
#include "log/RecordingHandler.h"
#include "platform/HandOver.h"
#include "platform/MessageQueue.h"
#include "platform/ScopedEnv.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "video/CameraInfo.h"

namespace {

using namespace std::chrono_literals;
using plat::ui::Message;
using plat::ui::WindowId;

// A message as it arrived. The payload is taken over into a shared pointer, so it outlives the
// message and the record can be copied.
struct Received {
    std::uint32_t id;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    std::shared_ptr<plat::ui::Payload> payload;
};

// A window of the platform layer that keeps what reaches it.
class RecordingWindow : public plat::ui::WindowHandler {
public:
    RecordingWindow() : id(plat::ui::Create(this)) {}
    // Makes the id stale; the test for missing windows relies on that.
    ~RecordingWindow() override { plat::ui::Destroy(id); }

    std::optional<std::intptr_t> OnMessage(WindowId, Message& m) override {
        std::intptr_t answer = 0;
        // The hook runs before the payload is moved out, so it can still look at it, and outside
        // the lock, so it may use this window's list itself. Its result is the answer a
        // synchronous sender gets; without a hook that is 0.
        if (onMessage) answer = onMessage(m);
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back({m.id, m.wparam, m.lparam, std::shared_ptr<plat::ui::Payload>(std::move(m.payload))});
        return answer;
    }
    std::vector<Received> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Leaves an empty list behind, so the next call returns only what has arrived since.
        return std::exchange(messages, {});
    }

    const WindowId id;
    // Runs on the thread that handles the window's messages. The mutex does not cover it, so set
    // it before messages can arrive.
    std::function<std::intptr_t(Message&)> onMessage;
    std::mutex mutex;
    std::vector<Received> messages;
};

// Runs the calling thread's queue until what is queued now has been handled.
void Drain() {
    // The quit is posted first and queues behind the waiting messages, so the loop handles those
    // and then returns. Without it the loop would wait for ever.
    plat::ui::PostQuit(0);
    plat::ui::RunLoop();
}

// One log of what the parts of a run saw, in order, from any thread.
class EventLog {
public:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, so a test can go through it while other threads
        // still add.
        return events_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Notes each call as text, arguments included, so that a whole run can be compared as one list.
class RecordingController : public IGuiController {
public:
    void PauseFromGui(bool byUi) override { Add(byUi ? "PauseFromGui(true)" : "PauseFromGui(false)"); }
    void ResumeFromGui(bool byUi) override { Add(byUi ? "ResumeFromGui(true)" : "ResumeFromGui(false)"); }
    void RequestResumeSharing() override { Add("RequestResumeSharing"); }
    void NotifyEnded() override { Add("NotifyEnded"); }
    void ClearEndWithLastConnection() override { Add("ClearEndWithLastConnection"); }
    void NotifyGui() override {
        // Noted before the hook runs, so calls made from inside the hook come after "NotifyGui" in
        // the list.
        Add("NotifyGui");
        if (onNotifyGui) onNotifyGui();
    }
    void Add(std::string call) { calls_.Add(std::move(call)); }
    std::vector<std::string> Calls() { return calls_.Events(); }
    void Clear() { calls_.Clear(); }
    EventLog calls_;
    std::function<void()> onNotifyGui;
};

// The tray GUI as far as sswtl::Gui talks to it.
class RecordingTray : public IGUI {
public:
    // Keeps only a reference, so the log must outlive the tray. There is no lock: a test reads the
    // log after the thread that wrote to it has been joined.
    explicit RecordingTray(std::vector<std::string>& log) : log_(log) {}
    void ShowDialog(std::unique_ptr<ActionRequest>) override { log_.push_back("tray.ShowDialog"); }
    void ClearAlert(std::unique_ptr<ActionRequest>) override { log_.push_back("tray.ClearAlert"); }
    void Close() override { log_.push_back("tray.Close"); }
    void Run(CommandLineOptions*) override {}
    void OnSharingEvent(int e) override { log_.push_back("tray.OnSharingEvent " + std::to_string(e)); }
    void RefreshTrayIcon() override { log_.push_back("tray.RefreshTrayIcon"); }
    void SetSharedArea(SharedArea a, WindowHandle) override { log_.push_back("tray.SetSharedArea " + std::to_string(a)); }
    // Gives a fixed answer and notes nothing, so a forwarded query shows in the returned values
    // and not in the log.
    bool GetSharedArea(SharedArea* a, WindowHandle* w) override {
        *a = MONITOR_FIRST;
        *w = 0;
        return true;
    }
    void BringSharedWindowToFront() override { log_.push_back("tray.BringSharedWindowToFront"); }
    void SetRemoteController(const std::string& n) override { log_.push_back("tray.SetRemoteController " + n); }
    void ClearRemoteController() override { log_.push_back("tray.ClearRemoteController"); }
    void ShowShareMenu(int, int, WindowHandle) override { log_.push_back("tray.ShowShareMenu"); }

private:
    std::vector<std::string>& log_;
};

template <class T>
const T* As(const Received& r) {
    // Null both for a missing payload and for one of another type, so one check covers both. The
    // pointer is valid only as long as the record is.
    return dynamic_cast<const T*>(r.payload.get());
}

// ---- the operations that post to the meeting window or the bar

struct PostCase {
    const char* name;
    std::function<void(sswtl::Gui&)> call;
    // Tells which of the two windows must get the message; the other must get none.
    bool toBar;
    std::uint32_t id;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    std::function<void(const Received&)> checkPayload;
};

// ctest lists the case by its name.
void PrintTo(const PostCase& row, std::ostream* out) { *out << row.name; }

// For operations whose arguments fit into the two number fields. It also tells apart operations
// that share an id, such as 1026 with a rectangle and 1026 without.
void NoPayload(const Received& r) { EXPECT_EQ(r.payload, nullptr); }

// Shared by the whole run and held only here between tests, so a use count above 1 means that a
// payload still holds it.
const std::shared_ptr<const IGUI::CameraList> kCameras =
    std::make_shared<const IGUI::CameraList>(IGUI::CameraList{{0, "cam0", "", {}}, {1, "cam1", "", {}}});

// The ids are written as numbers, so renumbering a message fails here. The window counts as much
// as the id: 1027 docks the video in the meeting window, but tells the bar that the shared window
// was closed (1) or minimized (0). A flag may travel in either field: RestoreAppWindow(true) puts
// its 1 in lparam, NotifyDockStateChanged(true) in wparam.
std::vector<PostCase> PostCases() {
    return {
        {"ShowZederidWindow", [](sswtl::Gui& g) { g.ShowZederidWindow(); }, false, 1025, 0, 0, NoPayload},
        {"SetVideoCoordinates", [](sswtl::Gui& g) { g.SetVideoCoordinates(true, 10, 20, 300, 200); }, false, 1026, 1, 0,
         [](const Received& r) {
             auto* rect = As<sswtl::VideoRectPayload>(r);
             ASSERT_NE(rect, nullptr);
             EXPECT_EQ(rect->value.x, 10);
             EXPECT_EQ(rect->value.y, 20);
             EXPECT_EQ(rect->value.width, 300);
             EXPECT_EQ(rect->value.height, 200);
         }},
        {"ShowVideoWindow", [](sswtl::Gui& g) { g.ShowVideoWindow(true); }, false, 1026, 1, 0, NoPayload},
        {"HideVideoWindow", [](sswtl::Gui& g) { g.HideVideoWindow(); }, false, 1026, 0, 0, NoPayload},
        {"DockVideo", [](sswtl::Gui& g) { g.DockVideo(); }, false, 1027, 0, 0, NoPayload},
        {"UndockVideoWithoutRect", [](sswtl::Gui& g) { g.UndockVideo("123", "Weekly", nullptr); }, false, 1028, 0, 0,
         [](const Received& r) {
             auto* undock = As<sswtl::UndockPayload>(r);
             ASSERT_NE(undock, nullptr);
             // The title is put together before posting, from the meeting number and the name, so
             // the receiver gets finished text.
             EXPECT_EQ(undock->title, "Zederid #: 123 | Weekly");
             // No rectangle was given, and the payload says so with a null pointer instead of an
             // empty rectangle.
             EXPECT_EQ(undock->rect, nullptr);
         }},
        {"UndockVideoWithRect",
         [](sswtl::Gui& g) { g.UndockVideo("9", "N", std::make_unique<IGUI::VideoRect>(IGUI::VideoRect{1, 2, 3, 4})); },
         false, 1028, 0, 0,
         [](const Received& r) {
             auto* undock = As<sswtl::UndockPayload>(r);
             ASSERT_NE(undock, nullptr);
             ASSERT_NE(undock->rect, nullptr);
             EXPECT_EQ(undock->rect->height, 4);
         }},
        {"ShowCameraSetup", [](sswtl::Gui& g) { g.ShowCameraSetup(kCameras, 2); }, false, 1029, 0, 2,
         [](const Received& r) {
             auto* list = As<sswtl::CameraListPayload>(r);
             ASSERT_NE(list, nullptr);
             // Compares the pointers: the receiver must get this very list and not a copy of it.
             EXPECT_EQ(list->value, kCameras);
         }},
        {"SetSceneSchemes",
         [](sswtl::Gui& g) { g.SetSceneSchemes(std::make_unique<IGUI::SchemeSet>(IGUI::SchemeSet{"a", "b"})); }, false,
         1030, 0, 0,
         [](const Received& r) {
             auto* set = As<sswtl::SchemeSetPayload>(r);
             ASSERT_NE(set, nullptr);
             // The set was handed over with its ownership, so the contents are compared here and
             // not an address.
             EXPECT_EQ(*set->value, (IGUI::SchemeSet{"a", "b"}));
         }},
        {"CloseCameraSetup", [](sswtl::Gui& g) { g.CloseCameraSetup(); }, false, 1031, 0, 0, NoPayload},
        {"NotifyStreamingStopped", [](sswtl::Gui& g) { g.NotifyStreamingStopped(); }, false, 1032, 0, 0, NoPayload},
        {"NotifyStreamingStarted", [](sswtl::Gui& g) { g.NotifyStreamingStarted(); }, false, 1033, 0, 0, NoPayload},
        {"ReloadFlash", [](sswtl::Gui& g) { g.ReloadFlash("-tray x"); }, false, 1035, 0, 0,
         [](const Received& r) {
             auto* text = As<sswtl::TextPayload>(r);
             ASSERT_NE(text, nullptr);
             EXPECT_EQ(text->value, "-tray x");
         }},
        {"NotifyStreamingCapable", [](sswtl::Gui& g) { g.NotifyStreamingCapable(); }, false, 1036, 0, 0, NoPayload},
        {"SetSceneScheme", [](sswtl::Gui& g) { g.SetSceneScheme(7, std::make_unique<std::string>("grid")); }, false, 1038,
         7, 0,
         [](const Received& r) {
             auto* name = As<sswtl::SchemeNamePayload>(r);
             ASSERT_NE(name, nullptr);
             // The payload holds an owned pointer, which is checked for null by itself before the
             // text is read.
             ASSERT_NE(name->value, nullptr);
             EXPECT_EQ(*name->value, "grid");
         }},
        {"NotifyDockStateChanged", [](sswtl::Gui& g) { g.NotifyDockStateChanged(true); }, false, 1039, 1, 0, NoPayload},
        {"RestoreAppWindow", [](sswtl::Gui& g) { g.RestoreAppWindow(true); }, false, 1040, 0, 1, NoPayload},
        {"MinimizeAppWindow", [](sswtl::Gui& g) { g.MinimizeAppWindow(false); }, false, 1041, 0, 0, NoPayload},
        {"NotifyCameraSetupClosed", [](sswtl::Gui& g) { g.NotifyCameraSetupClosed(); }, false, 1042, 0, 0, NoPayload},
        {"QuitNotification", [](sswtl::Gui& g) { g.QuitNotification(); }, false, plat::ui::kMsgClose, 0, 0, NoPayload},
        {"OnSharedWindowClosed", [](sswtl::Gui& g) { g.OnSharedWindowClosed(); }, true, 1027, 1, 0, NoPayload},
        {"OnSharedWindowMinimized", [](sswtl::Gui& g) { g.OnSharedWindowMinimized(); }, true, 1027, 0, 0, NoPayload},
        {"ShowShareMenuFromBar", [](sswtl::Gui& g) { g.ShowShareMenuFromBar(); }, true, 1028, 0, 0, NoPayload},
        {"RefreshBar", [](sswtl::Gui& g) { g.RefreshBar(); }, true, 1029, 0, 0, NoPayload},
    };
}

class GuiPostTest : public ::testing::TestWithParam<PostCase> {};

TEST_P(GuiPostTest, ReachesTheRightWindowFromAnyThread) {
    const PostCase& c = GetParam();
    RecordingWindow meeting;
    RecordingWindow bar;
    sswtl::Gui gui(nullptr, nullptr);
    gui.AttachWindows(meeting.id, bar.id);
    // Joined at once, so the post is complete before draining. The windows were made on this
    // thread, so their messages are handled here and not on the one that posted.
    std::thread([&] { c.call(gui); }).join();
    Drain();
    auto toMeeting = meeting.Take();
    auto toBar = bar.Take();
    auto& got = c.toBar ? toBar : toMeeting;
    // Looks at the window that was not meant, so a message sent to both is caught too.
    EXPECT_TRUE((c.toBar ? toMeeting : toBar).empty());
    // Stops the test unless exactly one message came, because the checks below read the first
    // entry.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, c.id);
    EXPECT_EQ(got[0].wparam, c.wparam);
    EXPECT_EQ(got[0].lparam, c.lparam);
    c.checkPayload(got[0]);
}

TEST_P(GuiPostTest, MissingWindowsFreeWhatWouldHaveTravelled) {
    WindowId gone;
    {
        RecordingWindow w;
        // Keeps the id while the window itself goes at the end of the block, so the posts below
        // have a nonzero but dead target.
        gone = w.id;
    }
    sswtl::Gui gui(nullptr, nullptr);
    gui.AttachWindows(gone, gone);
    GetParam().call(gui);
    // Lets anything that was queued after all be handled and freed before the count is read.
    Drain();
    // The shared camera list is the one payload a test can see go; the
    // others are caught by the leak checker.
    EXPECT_EQ(kCameras.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Operations, GuiPostTest, ::testing::ValuesIn(PostCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- answers

TEST(GuiTest, AnswersWithoutWindows) {
    sswtl::Gui gui(nullptr, nullptr);
    EXPECT_FALSE(gui.HasZederidWnd());
    // Without a window the answer is 0, the value that also stands for "no window" in
    // AttachWindows.
    EXPECT_EQ(gui.GetZederidWindow(), 0u);
    EXPECT_EQ(gui.GetMainWindow(), 0u);
    EXPECT_FALSE(gui.IsFlashLoaded());
    EXPECT_EQ(gui.GetVideoFrameMsgId(), 1030u);
    EXPECT_EQ(gui.GetKillVideoFrameMsgId(), 1031u);
    // Both variables start with values other than 0, and the false result alone tells the caller
    // that there is no tray to ask.
    IGUI::SharedArea area = IGUI::ALL_MONITORS;
    IGUI::WindowHandle window = 5;
    EXPECT_FALSE(gui.GetSharedArea(&area, &window));
    // There is no state to report without a bar, so the query throws; the calls below must cope
    // with the same situation silently.
    EXPECT_THROW(gui.GetBarState(), std::runtime_error);
    // Events before the bar exists must not throw into the caller's thread.
    EXPECT_NO_THROW(gui.OnSharingEvent(IGUI::SHARING_STARTED));
    EXPECT_NO_THROW(gui.Resume());
}

TEST(GuiTest, IsVideoDockedAsksTheMeetingWindow) {
    RecordingWindow meeting;
    sswtl::Gui gui(nullptr, nullptr);
    gui.AttachWindows(meeting.id, 0);
    // Captured by reference in the hook, so changing it below changes the next answer.
    std::intptr_t docked = 1;
    // The question is asked as a message, 1037, and the hook's return value is the answer. It
    // comes back directly, so nothing is drained here.
    meeting.onMessage = [&](Message& m) { return m.id == 1037 ? docked : 0; };
    EXPECT_TRUE(gui.IsVideoDocked());
    docked = 0;
    EXPECT_FALSE(gui.IsVideoDocked());
    // The interface's own answer for implementations without a window.
    struct Minimal : RecordingTray {
        using RecordingTray::RecordingTray;
    };
    std::vector<std::string> log;
    EXPECT_TRUE(Minimal(log).IsVideoDocked());
}

TEST(GuiTest, DisplayedNameIsTheControllersWhileOneIsSet) {
    RecordingWindow bar;
    sswtl::Gui gui(nullptr, nullptr);
    gui.AttachWindows(0, bar.id);
    // The fallback when neither a controller nor a sharer has been named. A sharer's name replaces
    // it, a controller's name hides the sharer's, and clearing the controller brings the sharer's
    // back.
    EXPECT_EQ(gui.GetDisplayedName(), "Sharer");
    gui.SetSharerName("Ann");
    EXPECT_EQ(gui.GetDisplayedName(), "Ann");
    gui.SetRemoteController("Bob");
    EXPECT_TRUE(gui.HasController());
    EXPECT_EQ(gui.GetDisplayedName(), "Bob");
    gui.ClearRemoteController();
    EXPECT_EQ(gui.GetDisplayedName(), "Ann");
}

// ---- the sharing state rules

class GuiStateTest : public ::testing::Test {
protected:
    // The tray and the bar's hook write into the same log_, so the lists also show the order
    // between tray calls and bar messages.
    GuiStateTest()
        : controller_(std::make_shared<RecordingController>()),
          gui_(controller_, std::make_shared<RecordingTray>(log_)) {
        engine_.AddHandler(records_);
        gui_.AttachWindows(0, bar_.id);
        // The bar answers the state message synchronously.
        bar_.onMessage = [this](Message& m) {
            if (m.id == 1025) log_.push_back("bar.state " + std::to_string(m.wparam));
            if (m.id == 1029) log_.push_back("bar.refresh");
            return std::intptr_t{0};
        };
    }
    // Puts the bar into a state and forgets everything noted on the way, including messages still
    // queued, so a test sees only what its own step causes.
    void InState(int state) {
        gui_.SetBarState(state);
        Drain();
        log_.clear();
    }
    std::vector<std::string> Log() {
        // Some bar messages are posted, so they have to be handled before the log is complete.
        Drain();
        return std::exchange(log_, {});
    }

    norv::log::LogEngine engine_;
    std::shared_ptr<logtest::RecordingHandler> records_ =
        std::make_shared<logtest::RecordingHandler>("test", norv::log::TRACE4);
    std::vector<std::string> log_;
    std::shared_ptr<RecordingController> controller_;
    RecordingWindow bar_;
    // Declared last and so destroyed first, while the window, the controller and the log it refers
    // to still exist.
    sswtl::Gui gui_;
};

struct EventCase {
    int state;
    int event;
    // Whether somebody controls before the event comes. This turns the bar state after event 1
    // from 1 into 2.
    bool controller;
    std::vector<std::string> expected;
};

// Events reach the tray first, then the bar. Event 5, a pause, tells the tray 5 and then 2,
// because for the tray a pause is also a suspension. Event 9 is passed to the tray but has no bar
// state, so the bar stays as it is.
TEST_F(GuiStateTest, SharingEventsMoveTheBar) {
    const std::vector<EventCase> cases = {
        {0, 1, false, {"tray.OnSharingEvent 1", "bar.state 1", "tray.BringSharedWindowToFront"}},
        {0, 1, true, {"tray.OnSharingEvent 1", "bar.state 2", "tray.BringSharedWindowToFront"}},
        {4, 6, false, {"tray.OnSharingEvent 6", "bar.state 1", "tray.BringSharedWindowToFront"}},
        {1, 2, false, {"tray.OnSharingEvent 2", "bar.state 3"}},
        {1, 3, false, {"tray.OnSharingEvent 3", "bar.state 0"}},
        {1, 0, false, {"tray.OnSharingEvent 0", "bar.state 0"}},
        {1, 4, false, {"tray.OnSharingEvent 4", "bar.state 2"}},
        {1, 5, false, {"tray.OnSharingEvent 5", "tray.OnSharingEvent 2", "bar.state 4"}},
        {1, 9, false, {"tray.OnSharingEvent 9"}},
        // Paused: suspend, resume and remote control are ignored altogether.
        {4, 1, false, {}},
        {4, 2, false, {}},
        {4, 4, false, {}},
        {4, 5, false, {"tray.OnSharingEvent 5", "tray.OnSharingEvent 2", "bar.state 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state) + " event " + std::to_string(c.event));
        // Comes before InState, which then wipes the notes of this call.
        if (c.controller) gui_.SetRemoteController("Viewer");
        InState(c.state);
        // A warning left from an earlier case would otherwise count for this one.
        records_->Clear();
        gui_.OnSharingEvent(c.event);
        EXPECT_EQ(Log(), c.expected);
        const bool warned = records_->Contains("Ignoring suspend/resume/remote-control event because I'm in paused state!");
        // The warning must be logged exactly when an event is ignored, so the empty list serves as
        // the expectation for both.
        EXPECT_EQ(warned, c.expected.empty());
        // All cases share one Gui, so the name is taken away again; the next InState drops what
        // this notes.
        if (c.controller) gui_.SetRemoteController("");
    }
}

TEST_F(GuiStateTest, AnUnpauseFromTheWebUiReturnsToTheSuspensionUnderThePause) {
    struct Case {
        const char* name;
        std::vector<int> events;
        int bar;
        int tray;  // what the tray was told last
    };
    const int S = IGUI::SHARING_STARTED, D = IGUI::SHARING_SUSPENDED, X = IGUI::SHARING_STOPPED,
              P = IGUI::PAUSED_BY_WEB, U = IGUI::UNPAUSED_BY_WEB;
    // With S, D, P, U the pause lies over a suspension, so the unpause leads back to suspended and
    // the tray hears D last. A further S during the pause shows nothing at once, but it ends the
    // suspension underneath, so U then leads to sharing. X forgets a suspension too, as the last
    // case shows.
    const std::vector<Case> cases = {
        {"suspended, paused", {S, D, P, U}, IGUI::BAR_SUSPENDED, D},
        {"suspended while paused", {S, P, D, U}, IGUI::BAR_SUSPENDED, D},
        {"resumed while paused", {S, D, P, S, U}, IGUI::BAR_SHARING, U},
        {"never suspended", {S, P, U}, IGUI::BAR_SHARING, U},
        {"a new share after a suspended one stopped", {S, D, X, S, P, U}, IGUI::BAR_SHARING, U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets only the bar's state. A suspension remembered from an earlier case is cleared by
        // the stop event at the end of each round.
        InState(IGUI::BAR_IDLE);
        for (const int event : c.events) gui_.OnSharingEvent(event);
        std::string lastTray;
        for (const std::string& line : Log()) {
            // Keeps the last line with this prefix. If there is none, the string stays empty and
            // the comparison fails.
            if (line.rfind("tray.OnSharingEvent ", 0) == 0) lastTray = line;
        }
        EXPECT_EQ(lastTray, "tray.OnSharingEvent " + std::to_string(c.tray));
        EXPECT_EQ(gui_.GetBarState(), c.bar);
        gui_.OnSharingEvent(IGUI::SHARING_STOPPED);
    }
}

TEST_F(GuiStateTest, RemoteControllerNameSwitchesSharingAndControlled) {
    InState(1);
    gui_.SetRemoteController("Bob");
    // Being controlled is a state of its own: while sharing, a name moves the bar from 1 to 2, and
    // the refresh follows the state.
    EXPECT_EQ(Log(), (std::vector<std::string>{"tray.SetRemoteController Bob", "bar.state 2", "bar.refresh"}));
    // The same name again changes and posts nothing.
    gui_.SetRemoteController("Bob");
    // The tray is told again even so; only the bar is spared.
    EXPECT_EQ(Log(), (std::vector<std::string>{"tray.SetRemoteController Bob"}));
    gui_.ClearRemoteController();
    // Clearing works by setting an empty name, which is why the tray gets two calls. The bar then
    // goes back from 2 to 1.
    EXPECT_EQ(Log(), (std::vector<std::string>{"tray.ClearRemoteController", "tray.SetRemoteController ",
                                               "bar.state 1", "bar.refresh"}));
    // Outside sharing the state stays.
    InState(3);
    gui_.SetRemoteController("Cy");
    // State 3 is sent again unchanged, because a new name alone does not start sharing, while the
    // refresh still comes.
    EXPECT_EQ(Log(), (std::vector<std::string>{"tray.SetRemoteController Cy", "bar.state 3", "bar.refresh"}));
}

TEST_F(GuiStateTest, PauseAndResume) {
    InState(1);
    gui_.Pause();
    // A pause from the bar tells the tray only of a suspension (2), not of a pause by the web UI
    // (5).
    EXPECT_EQ(Log(), (std::vector<std::string>{"tray.OnSharingEvent 2", "bar.state 4"}));
    EXPECT_EQ(controller_->Calls(), std::vector<std::string>{"PauseFromGui(false)"});

    struct ResumeCase {
        int state;
        std::vector<std::string> gui;
        std::vector<std::string> controller;
    };
    // Resuming from a pause (4) leads to 3 and not straight to 1; the bar shows sharing again only
    // after a sharing event. In state 3 the controller is asked to resume and the bar waits
    // unchanged. In 1 and 2 there is nothing to resume, so the shared window just comes to the
    // front.
    const std::vector<ResumeCase> cases = {
        {4, {"tray.BringSharedWindowToFront", "bar.state 3"}, {"ResumeFromGui(false)"}},
        {3, {"tray.BringSharedWindowToFront"}, {"RequestResumeSharing"}},
        {1, {"tray.BringSharedWindowToFront"}, {}},
        {2, {"tray.BringSharedWindowToFront"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        InState(c.state);
        controller_->Clear();
        gui_.Resume();
        EXPECT_EQ(Log(), c.gui);
        EXPECT_EQ(controller_->Calls(), c.controller);
    }
}

TEST_F(GuiStateTest, TrayOperationsAreForwarded) {
    gui_.RefreshTrayIcon();
    gui_.SetSharedArea(IGUI::APPLICATION, 77);
    gui_.BringSharedWindowToFront();
    gui_.ShowShareMenu(1, 2, 0);
    // Starts with values the tray never gives, so the check below shows that its answer has been
    // passed through.
    IGUI::SharedArea area = IGUI::ALL_MONITORS;
    IGUI::WindowHandle window = 9;
    EXPECT_TRUE(gui_.GetSharedArea(&area, &window));
    EXPECT_EQ(area, IGUI::MONITOR_FIRST);
    EXPECT_EQ(Log(), (std::vector<std::string>{"tray.RefreshTrayIcon", "tray.SetSharedArea 10",
                                               "tray.BringSharedWindowToFront", "tray.ShowShareMenu"}));
}

TEST_F(GuiStateTest, CloseClosesTheTrayTheBarAndTheMeetingWindow) {
    RecordingWindow meeting;
    // Attaching again replaces both ids; the fixture had left the meeting window out.
    gui_.AttachWindows(meeting.id, bar_.id);
    // Close waits before it does anything, and this test is not about that wait.
    gui_.SetCloseDelay(0ms);
    gui_.Close();
    EXPECT_EQ(Log(), std::vector<std::string>{"tray.Close"});
    // Close destroys the bar's window itself, but only sends the meeting window a message asking
    // it to go.
    EXPECT_FALSE(plat::ui::IsWindow(bar_.id));
    auto got = meeting.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 1034u);
    // The tray GUI is gone: nothing more is forwarded.
    gui_.RefreshTrayIcon();
    EXPECT_TRUE(Log().empty());
}

// ---- the loop

// The controller, writing into the run's log.
class LoggingController : public RecordingController {
public:
    explicit LoggingController(EventLog& log) : log_(log) {}
    void NotifyEnded() override {
        // Noted twice: the base class keeps it for Calls(), the shared log shows its place among
        // the events of the other parts.
        RecordingController::NotifyEnded();
        log_.Add("controller.NotifyEnded");
    }

private:
    EventLog& log_;
};

class FakeMeeting : public sswtl::IMeetingWindow {
public:
    explicit FakeMeeting(EventLog& log) : log_(log) {
        // Closing the window ends the loop, as the meeting window does.
        window_->onMessage = [this](Message& m) {
            log_.Add("meeting " + std::to_string(m.id));
            // Both the ordinary close and the final one end the loop. Any other message is only
            // noted.
            if (m.id == plat::ui::kMsgClose || m.id == sswtl::meeting::kCloseForGood) {
                // From here on Window() answers 0, although the window object lives on until
                // Teardown.
                closed_ = true;
                // Runs inside the handler, so the quit goes to the loop that delivered the
                // message.
                plat::ui::PostQuit(0);
            }
            return std::intptr_t{0};
        };
    }
    WindowId Window() const override { return window_ && !closed_ ? window_->id : 0; }
    bool IsFlashLoaded() const override { return true; }
    WindowId VideoControlWindow() const override { return 0; }
    void SetLaunchContext(const std::string& context) override { log_.Add("meeting.SetLaunchContext " + context); }
    void Teardown() override {
        log_.Add("meeting.Teardown");
        window_.reset();
    }

private:
    EventLog& log_;
    // Atomic, so Window() can be called from another thread than the one that handles the close.
    std::atomic<bool> closed_{false};
    std::unique_ptr<RecordingWindow> window_ = std::make_unique<RecordingWindow>();
};

class FakeBar : public sswtl::IControlBar {
public:
    // Remembers the thread it is made on. The bar factory is called from Run, so this is the GUI
    // thread.
    explicit FakeBar(EventLog& log) : log_(log), thread_(std::this_thread::get_id()) {
        window_->onMessage = [this](Message& m) {
            if (m.id == sswtl::bar::kSetState) log_.Add("bar.state " + std::to_string(m.wparam));
            return std::intptr_t{0};
        };
    }
    WindowId Window() const override { return window_ ? window_->id : 0; }
    void HoldVisible() override { Add("bar.HoldVisible"); }
    void ReleaseVisible() override { Add("bar.ReleaseVisible"); }
    void SetExpanded(bool expanded) override { Add(expanded ? "bar.SetExpanded 1" : "bar.SetExpanded 0"); }
    void DestroyWindow() override {
        // Noted while the window still exists; afterwards Window() answers 0.
        Add("bar.DestroyWindow");
        window_.reset();
    }

private:
    // Everything here must run on the thread that made the bar.
    void Add(const std::string& event) {
        // A call from the wrong thread is marked in the text instead of failing here, so the test
        // finds it by searching the log once the run is over.
        log_.Add(event + (std::this_thread::get_id() == thread_ ? "" : " OFF THE GUI THREAD"));
    }
    EventLog& log_;
    const std::thread::id thread_;
    std::unique_ptr<RecordingWindow> window_ = std::make_unique<RecordingWindow>();
};

class RecordingUpdateCheck : public sswtl::IUpdateCheck {
public:
    explicit RecordingUpdateCheck(EventLog& log) : log_(log) {}
    void Start() override { log_.Add("updater.Start"); }
    void Stop(bool quitting) override { log_.Add(quitting ? "updater.Stop(true)" : "updater.Stop(false)"); }

private:
    EventLog& log_;
};

class GuiRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A private runtime directory keeps what a run puts there, or looks for there, apart from
        // other programs of the same user.
        env_.Set("XDG_RUNTIME_DIR", dir_.path());
        engine_.AddHandler(records_);
    }

    // A Gui whose parts are the fakes above; a part whose switch is off
    // can't be made.
    std::unique_ptr<sswtl::Gui> MakeGui(std::shared_ptr<IGUI> tray = nullptr) {
        auto gui = std::make_unique<sswtl::Gui>(controller_, std::move(tray));
        // Takes the wait out of Close; tests about the wait set their own delay or make their own
        // Gui.
        gui->SetCloseDelay(0ms);
        gui->SetMeetingWindowFactory(
            [this](sswtl::Gui&, const std::shared_ptr<IGuiController>&, CommandLineOptions*,
                   WindowId) -> std::shared_ptr<sswtl::IMeetingWindow> {
                // Noted before the switch is looked at, so a failed attempt shows in the log as
                // well.
                log_.Add("make meeting");
                if (!meetingMade_) return nullptr;
                meeting_ = std::make_shared<FakeMeeting>(log_);
                return meeting_;
            });
        gui->SetBarFactory([this](sswtl::Gui&, WindowId) -> std::shared_ptr<sswtl::IControlBar> {
            log_.Add("make bar");
            return barMade_ ? std::make_shared<FakeBar>(log_) : nullptr;
        });
        gui->SetUpdateCheckFactory([this](WindowId, CommandLineOptions*) -> std::unique_ptr<sswtl::IUpdateCheck> {
            log_.Add("make updater");
            return std::make_unique<RecordingUpdateCheck>(log_);
        });
        return gui;
    }

    // Runs the Gui on a thread of its own, which makes the parts; returns
    // once the loop runs.
    void RunInThread(sswtl::Gui& gui, std::vector<std::string> args = {}) {
        // Local to this function although the other thread sets it, so the function waits for it
        // before it returns.
        std::promise<void> running;
        runner_ = std::thread([this, &gui, &running, args] {
            // Parsed into a member, because Run is given a pointer to the options and goes on
            // after this function has returned.
            options_.Parse(args);
            // The loop is up once this runs.
            auto ready = std::make_shared<RecordingWindow>();
            plat::ui::Message m;
            m.id = 1;
            ready->onMessage = [&running](Message&) {
                running.set_value();
                return std::intptr_t{0};
            };
            // Posted before Run but handled only by the loop, so the promise is set once the loop
            // is really going. The window has to be made on this thread for its message to land in
            // this queue.
            plat::ui::Post(ready->id, std::move(m));
            gui.Run(&options_);
        });
        ASSERT_EQ(running.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
    }
    void TearDown() override {
        // A thread still joinable when its object is destroyed would end the program. Tests that
        // have joined it themselves leave nothing to do here.
        if (runner_.joinable()) runner_.join();
    }

    testsupport::TempDir dir_;
    platformtest::ScopedEnv env_;
    norv::log::LogEngine engine_;
    std::shared_ptr<logtest::RecordingHandler> records_ =
        std::make_shared<logtest::RecordingHandler>("test", norv::log::TRACE4);
    EventLog log_;
    std::shared_ptr<LoggingController> controller_ = std::make_shared<LoggingController>(log_);
    bool meetingMade_ = true;
    bool barMade_ = true;
    std::shared_ptr<FakeMeeting> meeting_;
    CommandLineOptions options_;
    std::thread runner_;
};

TEST_F(GuiRunTest, WithoutAMeetingWindowNoLoopRunsAndNoUpdaterStarts) {
    meetingMade_ = false;
    auto gui = MakeGui();
    CommandLineOptions options;
    // Called on the test's own thread: no loop may start, so it has to return by itself.
    gui->Run(&options);
    // The meeting window is made first, and its failure ends the run: no bar, no updater and no
    // ended notice.
    EXPECT_EQ(log_.Events(), std::vector<std::string>{"make meeting"});
    EXPECT_EQ(records_->LevelOf("Failed to create the Flash window. Error "), norv::log::ERROR);
    EXPECT_FALSE(records_->Contains("Exit Norv Zederid"));
    EXPECT_FALSE(plat::proc::FindInstance("Zederid window").found);
}

TEST_F(GuiRunTest, WithoutABarTheMeetingWindowGoesAndNoLoopRuns) {
    barMade_ = false;
    auto gui = MakeGui();
    CommandLineOptions options;
    gui->Run(&options);
    // The meeting window already exists when the bar fails, so it has to be torn down again; the
    // updater is not made at all.
    EXPECT_EQ(log_.Events(), (std::vector<std::string>{"make meeting", "make bar", "meeting.Teardown"}));
    EXPECT_EQ(records_->LevelOf("Fancy GUI creation failed. Error "), norv::log::ERROR);
    EXPECT_FALSE(gui->HasZederidWnd());
}

TEST_F(GuiRunTest, TheLoopRunsUntilTheMeetingWindowGoesThenEndedComesBeforeTheUpdaterStops) {
    auto gui = MakeGui();
    RunInThread(*gui);
    EXPECT_TRUE(gui->HasZederidWnd());
    EXPECT_EQ(gui->GetBarState(), IGUI::BAR_IDLE);
    EXPECT_NE(gui->GetMainWindow(), 0u);
    EXPECT_TRUE(gui->IsFlashLoaded());
    gui->SetLaunchContext("<ctx/>");
    // Reaches the meeting window as a posted close, the "meeting 16" in the list below, and that
    // window's handler then ends the loop.
    gui->QuitNotification();
    runner_.join();
    // The order is the rule here. The controller hears of the end before the updater is stopped,
    // and the bar is destroyed before the meeting window is torn down.
    EXPECT_EQ(log_.Events(),
              (std::vector<std::string>{"make meeting", "make bar", "make updater", "updater.Start", "bar.state 0",
                                        "meeting.SetLaunchContext <ctx/>", "meeting 16", "controller.NotifyEnded",
                                        "updater.Stop(true)", "bar.DestroyWindow", "meeting.Teardown"}));
    EXPECT_TRUE(records_->Contains("WtlGUI::QuitNotification"));
    EXPECT_TRUE(records_->Contains("Exit Norv Zederid"));
    // After the run nothing of it is left to address.
    EXPECT_FALSE(gui->HasZederidWnd());
    EXPECT_EQ(gui->GetMainWindow(), 0u);
    // The bar is gone again, so asking for its state throws just as before the run.
    EXPECT_THROW(gui->GetBarState(), std::runtime_error);
}

// The bar's kit has no locks: whoever calls, the bar is touched on the GUI
// thread only.
TEST_F(GuiRunTest, BarOperationsFromOtherThreadsRunOnTheGuiThread) {
    std::vector<std::string> trayLog;
    auto gui = MakeGui(std::make_shared<RecordingTray>(trayLog));
    RunInThread(*gui);
    // Neither the test's thread nor the one running the loop, so each call has to be carried over
    // to the GUI thread.
    std::thread caller([&] {
        gui->HoldBarVisible();
        gui->ShowFirstRunBalloon(true);
        gui->ReleaseBarVisible();
        gui->ShowFirstRunBalloon(false);
        // Also ends the loop, without which the second join below would not return.
        gui->Close();
    });
    caller.join();
    runner_.join();
    const auto events = log_.Events();
    // The first five entries belong to the start: three parts made, the updater started, state 0
    // sent. The next five are the bar's calls, and the entry after them is the meeting window's
    // close.
    const std::vector<std::string> bar(events.begin() + 5, events.begin() + 10);
    EXPECT_EQ(bar, (std::vector<std::string>{"bar.HoldVisible", "bar.SetExpanded 1", "bar.ReleaseVisible",
                                             "bar.SetExpanded 0", "bar.DestroyWindow"}));
    // Close destroyed the bar before it closed the meeting window for good.
    EXPECT_EQ(events[10], "meeting " + std::to_string(sswtl::meeting::kCloseForGood));
    EXPECT_EQ(trayLog, std::vector<std::string>{"tray.Close"});
    for (const auto& e : events) EXPECT_EQ(e.find("OFF THE GUI THREAD"), std::string::npos) << e;
}

// Measured where the tray is closed, not where Close returns: the wait comes
// before anything goes. A lower bound, so a slow machine can't fail it.
TEST_F(GuiRunTest, CloseWaitsTwoSecondsFirst) {
    class TimedTray : public RecordingTray {
    public:
        TimedTray(std::vector<std::string>& log, std::chrono::steady_clock::time_point& closedAt)
            : RecordingTray(log), closedAt_(closedAt) {}
        void Close() override {
            // Taken before the base class notes the call, so the time is that of the tray's
            // closing and nothing later.
            closedAt_ = std::chrono::steady_clock::now();
            RecordingTray::Close();
        }

    private:
        std::chrono::steady_clock::time_point& closedAt_;
    };
    std::vector<std::string> trayLog;
    std::chrono::steady_clock::time_point closedAt;
    // Made directly and not through MakeGui, so the default delay stays in force.
    sswtl::Gui gui(nullptr, std::make_shared<TimedTray>(trayLog, closedAt));
    const auto start = std::chrono::steady_clock::now();
    gui.Close();
    // Also proves that closedAt has been set, without which the comparison below would mean
    // nothing.
    EXPECT_EQ(trayLog, std::vector<std::string>{"tray.Close"});
    EXPECT_GE(closedAt - start, 2000ms);
}

// Shutdown closes the GUI once more after its loop has ended (a closed
// window, a signal, or the web UI's end, whose own close already waited):
// nothing is left for the delay to serve, and it would only hold the exit.
// The delay is set far beyond the bound, so only a close that skips it ends
// in time.
TEST_F(GuiRunTest, ACloseAfterTheLoopHasEndedDoesNotWait) {
    std::vector<std::string> trayLog;
    auto gui = MakeGui(std::make_shared<RecordingTray>(trayLog));
    // Twice the longest time the wait below allows, so a Close that did wait could not pass.
    gui->SetCloseDelay(2 * std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kHangLimit));
    RunInThread(*gui);
    gui->QuitNotification();
    runner_.join();
    ASSERT_TRUE(records_->Contains("Exit Norv Zederid"));
    // Runs on a thread of its own so that the test can limit how long it waits for it.
    auto closed = std::async(std::launch::async, [&gui] { gui->Close(); });
    EXPECT_EQ(closed.wait_for(testsupport::kHangLimit), std::future_status::ready);
    // Passes on an exception thrown inside Close, which waiting alone would not show.
    closed.get();
    ASSERT_FALSE(trayLog.empty());
    EXPECT_EQ(trayLog.back(), "tray.Close");
}

TEST_F(GuiRunTest, UpdaterFinishedShowsTheMeetingWindowUnlessStartedForTheTray) {
    for (bool tray : {false, true}) {
        SCOPED_TRACE(tray ? "-tray" : "no -tray");
        auto gui = MakeGui();
        // Captures the local pointer by reference, so the hook has to be removed before this
        // round's Gui goes.
        controller_->onNotifyGui = [&gui] { gui->OnUpdaterFinished(); };
        RunInThread(*gui, tray ? std::vector<std::string>{"-tray"} : std::vector<std::string>{});
        controller_->NotifyGui();
        // Posted after the show message to the same window, so the show is handled first and the
        // loop ends only then.
        gui->QuitNotification();
        runner_.join();
        std::vector<std::string> toMeeting;
        for (const auto& e : log_.Events()) {
            // The space in the prefix leaves out entries such as "meeting.Teardown", which are
            // calls and not messages.
            if (e.rfind("meeting ", 0) == 0) toMeeting.push_back(e);
        }
        const std::string show = "meeting " + std::to_string(sswtl::meeting::kShow);
        const std::string close = "meeting " + std::to_string(plat::ui::kMsgClose);
        const std::vector<std::string> calls = controller_->Calls();
        if (tray) {
            EXPECT_EQ(toMeeting, std::vector<std::string>{close});
            EXPECT_EQ(calls, (std::vector<std::string>{"NotifyGui", "NotifyEnded"}));
        } else {
            EXPECT_EQ(toMeeting, (std::vector<std::string>{show, close}));
            // Showing the window also tells the controller not to end with its last connection.
            // Started with -tray, the window stays hidden and that call is left out.
            EXPECT_EQ(calls, (std::vector<std::string>{"NotifyGui", "ClearEndWithLastConnection", "NotifyEnded"}));
        }
        controller_->Clear();
        controller_->onNotifyGui = nullptr;
        gui.reset();
        log_.Clear();
    }
}

TEST_F(GuiRunTest, AQuitAskedBeforeTheLoopStartsEndsItAtOnce) {
    // END can be handled on another thread while the main thread is still
    // starting up: the loop must not start and wait for a quit already given.
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "Close" : "QuitNotification");
        // No window exists until Run, so there is nobody to post the quit to and the Gui has to
        // remember it.
        auto gui = MakeGui();
        if (close) {
            gui->Close();
        } else {
            gui->QuitNotification();
        }
        CommandLineOptions options;
        // Runs on this thread with no one left to end it, so a forgotten quit would leave the test
        // hanging.
        gui->Run(&options);
        // The controller is told of the end although the loop never ran.
        EXPECT_EQ(controller_->Calls(), std::vector<std::string>{"NotifyEnded"});
        EXPECT_TRUE(records_->Contains("Gui::Run: closed before the loop started"));
        controller_->Clear();
    }
}

TEST_F(GuiRunTest, TheLoopPublishesNoHandOverEndpointOfItsOwn) {
    // The meeting window publishes it; a meeting window without one leaves
    // a second start nothing to hand over to.
    auto gui = MakeGui();
    RunInThread(*gui);
    // Looked up while the loop is running, since an endpoint would be expected to exist only
    // during the run.
    EXPECT_FALSE(plat::proc::FindInstance("Zederid window").found);
    gui->QuitNotification();
    runner_.join();
}

}  // namespace
