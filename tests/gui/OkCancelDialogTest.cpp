// OK/Cancel dialogs over the meeting window, each on a thread of its own
// with its own X connection, driven as a person would with xdotool and
// wmctrl under a private Xvfb (with openbox for the close box).

#include "gui/OkCancelDialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "gui/GuiMessages.h"
#include "gui/PlainMeetingWindow.h"
#include "log/LogEngine.h"
#include "log/RecordingHandler.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using namespace std::chrono_literals;
using plat::ui::WindowId;
using xtest::Hex;

// What the OK action saw when it ran.
struct ActionRun {
    // Atomic because the action writes these on the dialog's thread while the test reads them on
    // its own.
    std::atomic<int> runs{0};
    std::atomic<bool> dialogWindowGone{false};
    std::atomic<bool> offTheGuiThread{false};
};

// Splits the work over threads: the test's thread owns and serves the meeting window, person_
// looks for dialogs and answers them through outside tools, and the dialogs run on threads of
// their own. Log lines gathered in records_ show what happened inside.
class OkCancelDialogTest : public xtest::XServerTest {
protected:
    // Openbox is the default because the close box and the maximise request go through a window
    // manager; a derived fixture can pass other options.
    explicit OkCancelDialogTest(testsupport::XvfbServer::Options options = xtest::WithOpenbox())
        : XServerTest(options) {}

    void SetUp() override {
        XServerTest::SetUp();
        // The handler is added before the meeting window exists, so lines logged from its creation
        // on are recorded.
        engine_.AddHandler(records_);
        meeting_ = sswtl::PlainMeetingWindow::Create();
        ASSERT_NE(meeting_, nullptr);
        // Tests run on the thread that runs SetUp, which is also the one that created the meeting
        // window; the action compares its own thread with this.
        guiThread_ = std::this_thread::get_id();
    }
    void TearDown() override {
        // A failed ASSERT can leave a test before its own join, and destroying a joinable
        // std::thread ends the process. Joining comes first because that thread still uses the
        // meeting window and the X server, which go next in that order.
        if (person_.joinable()) person_.join();
        // Some tests have torn the window down themselves, so this can be a second call.
        if (meeting_) meeting_->Teardown();
        meeting_.reset();
        XServerTest::TearDown();
    }

    // Builds a dialog whose action notes in run what it saw; without a run the action does
    // nothing. The run is held by plain pointer and must outlive the dialog's thread.
    std::shared_ptr<sswtl::COKCancelDialog> Make(const std::string& title, ActionRun* run = nullptr) {
        // Weak: the dialog owns its action, which must not own the dialog.
        auto holder = std::make_shared<std::weak_ptr<sswtl::COKCancelDialog>>();
        auto dialog = std::make_shared<sswtl::COKCancelDialog>(
            title, "Do you want to join the other meeting?", "Join", "Stay", [this, run, holder] {
                if (!run) return;
                ++run->runs;
                run->offTheGuiThread = std::this_thread::get_id() != guiThread_;
                // The dialog has no window any more, neither here nor on the server.
                const auto dialog = holder->lock();
                // Two views have to agree: the dialog object is gone or holds no window, and the X
                // server no longer knows the id. That id comes from shownWindow_, so the person
                // must store it before answering.
                run->dialogWindowGone =
                    (!dialog || dialog->Window() == 0) && !plat::ui::IsWindow(shownWindow_.load());
            });
        *holder = dialog;
        return dialog;
    }

    // The shown window with that title; 0 when none shows within the bound.
    WindowId FindShown(const std::string& title) {
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The anchors make the whole title match, not a part of it. The title is used as a
            // regular expression, so special characters in it would need escaping.
            const std::string out = Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
            // Parsing stops at the first line break, so with several matches the first id counts.
            if (!out.empty()) return std::stoull(out);
            std::this_thread::sleep_for(5ms);
        }
        return 0;
    }

    // The centre of a control of the template, in the dialog's coordinates.
    static std::pair<int, int> Centre(int id) {
        const auto tmpl = sswtl::COKCancelDialog::Template();
        for (const auto& c : tmpl.controls) {
            if (c.id != id) continue;
            const plat::Rect r = plat::ui::DialogUnitsToPixels(tmpl, c.rect);
            return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        }
        // An id the template lacks gives the corner (0, 0), not an error.
        return {0, 0};
    }

    void Click(WindowId window, int id) {
        const auto [x, y] = Centre(id);
        // Moving and clicking go in one xdotool command, so the click follows the move. The
        // position is relative to the dialog's window.
        Tool({"xdotool", "mousemove", "--window", Hex(window), std::to_string(x), std::to_string(y), "click", "1"});
    }

    // Serves the meeting window until every dialog has been announced closed.
    bool ServeUntilNoneOpen() {
        // Has to run on the thread that created the meeting window, because the closing
        // announcements reach that window as messages.
        return xtest::RunUntil([this] { return meeting_->Dialogs().OpenCount() == 0; }, testsupport::kHangLimit);
    }

    norv::log::LogEngine engine_;
    // Shared with the engine, so the tests can read the lines back while the engine keeps logging
    // to it.
    std::shared_ptr<logtest::RecordingHandler> records_ =
        std::make_shared<logtest::RecordingHandler>("test", norv::log::TRACE4);
    std::shared_ptr<sswtl::PlainMeetingWindow> meeting_;
    std::thread::id guiThread_;
    // Written by the person's thread and read by the action on the dialog's thread.
    std::atomic<WindowId> shownWindow_{0};
    std::thread person_;
};

// ---- how a dialog ends

struct EndCase {
    // Also the suffix of the test's name, so letters and digits only.
    const char* name;
    int click;         // a control id, or 0
    const char* keys;  // xdotool keys, or null
    bool closeBox;
    // The expected dialog result, also looked for as a number in the log line.
    int result;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

// Adds the parameter through WithParamInterface because the fixture already derives from a
// googletest class; TestWithParam would bring in a second one.
class OkCancelEndTest : public OkCancelDialogTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(OkCancelEndTest, OnlyOkRunsTheActionAfterTheWindowHasGone) {
    const EndCase& c = GetParam();
    ActionRun run;
    // Opening returns while the dialog is still up, so the person can be started afterwards.
    const std::int32_t id = meeting_->OpenOkCancelDialog(Make("Switch meeting", &run));
    EXPECT_EQ(id, 0);
    std::atomic<bool> ownerDisabled{false};
    person_ = std::thread([&] {
        const WindowId window = FindShown("Switch meeting");
        if (!window) return;
        // Stored ahead of any answer, since the action reads it as soon as OK has closed the
        // dialog.
        shownWindow_ = window;
        // Read while the question is still up; once it is answered the owner is enabled again, as
        // checked below.
        ownerDisabled = !plat::ui::IsWindowEnabled(meeting_->Window());
        // Each row of the table sets exactly one of these three ways, so a dialog gets a single
        // answer.
        if (c.click) Click(window, c.click);
        if (c.keys) Tool(xtest::XdotoolKeys(c.keys, window));
        // With -i wmctrl takes a window id instead of a title, and -c asks for an orderly close as
        // the close box does.
        if (c.closeBox) Tool({"wmctrl", "-i", "-c", Hex(window)});
    });
    // This thread must keep serving messages while the person works, or the closing would never be
    // handled and the count would stay above 0.
    ASSERT_TRUE(ServeUntilNoneOpen());
    person_.join();
    EXPECT_TRUE(ownerDisabled);
    EXPECT_TRUE(plat::ui::IsWindowEnabled(meeting_->Window()));
    EXPECT_TRUE(records_->Contains("show_modal_dialog showing dialog 0"));
    EXPECT_TRUE(records_->Contains("show_modal_dialog dialog 0 res " + std::to_string(c.result)));
    EXPECT_TRUE(records_->Contains("OnOkCancelClosed 0 erased"));
    if (c.result == plat::ui::kIdOk) {
        EXPECT_EQ(run.runs, 1);
        EXPECT_TRUE(run.dialogWindowGone);
        EXPECT_TRUE(run.offTheGuiThread);
    } else {
        EXPECT_EQ(run.runs, 0);
    }
}

// Return counts as OK, while Escape and the close box both count as Cancel.
INSTANTIATE_TEST_SUITE_P(Ways, OkCancelEndTest,
                         ::testing::Values(EndCase{"OkButton", plat::ui::kIdOk, nullptr, false, plat::ui::kIdOk},
                                           EndCase{"ReturnKey", 0, "Return", false, plat::ui::kIdOk},
                                           EndCase{"CancelButton", plat::ui::kIdCancel, nullptr, false,
                                                   plat::ui::kIdCancel},
                                           EndCase{"EscapeKey", 0, "Escape", false, plat::ui::kIdCancel},
                                           EndCase{"CloseBox", 0, nullptr, true, plat::ui::kIdCancel}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- two at once

class OkCancelOrderTest : public OkCancelDialogTest, public ::testing::WithParamInterface<bool> {};

// With true the dialog opened first is closed first, with false the one opened last. Erasing by
// position instead of by id would show up in one of the two orders.
TEST_P(OkCancelOrderTest, ClosingInEitherOrderErasesTheRightEntries) {
    const bool firstFirst = GetParam();
    EXPECT_EQ(meeting_->OpenOkCancelDialog(Make("Dialog A")), 0);
    EXPECT_EQ(meeting_->OpenOkCancelDialog(Make("Dialog B")), 1);
    EXPECT_EQ(meeting_->Dialogs().OpenCount(), 2u);

    // An id nobody has only gets its line.
    plat::ui::Message unknown;
    unknown.id = sswtl::meeting::kOkCancelClosed;
    // The message carries the dialog's id here. Only 0 and 1 have been handed out, so 7 matches no
    // entry.
    unknown.wparam = 7;
    // Send returns after the window has handled the message, so the log can be checked straight
    // away.
    plat::ui::Send(meeting_->Window(), std::move(unknown));
    EXPECT_TRUE(records_->Contains("OnOkCancelClosed 7"));
    EXPECT_FALSE(records_->Contains("OnOkCancelClosed 7 erased"));
    EXPECT_EQ(meeting_->Dialogs().OpenCount(), 2u);

    person_ = std::thread([&] {
        // Both windows are found before either is closed, which makes sure the two really are open
        // together.
        const WindowId a = FindShown("Dialog A");
        const WindowId b = FindShown("Dialog B");
        if (!a || !b) return;
        // The close box, which addresses one window whichever has the focus.
        Tool({"wmctrl", "-i", "-c", Hex(firstFirst ? a : b)});
        // The second only once the first has been announced.
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        // The message with id 7 left no such line, so the first hit comes from the first dialog
        // closed. Without this wait the two announcements could arrive in either order.
        while (!records_->Contains(" erased") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        Tool({"wmctrl", "-i", "-c", Hex(firstFirst ? b : a)});
    });
    ASSERT_TRUE(ServeUntilNoneOpen()) << records_->Dump();
    person_.join();
    std::vector<std::string> erased;
    // The texts are gone through in recorded order, so the list shows the order of erasing and not
    // just which ids were erased.
    for (const auto& text : records_->texts()) {
        if (text.find(" erased") != std::string::npos) erased.push_back(text);
    }
    EXPECT_EQ(erased, firstFirst
                          ? (std::vector<std::string>{"OnOkCancelClosed 0 erased", "OnOkCancelClosed 1 erased"})
                          : (std::vector<std::string>{"OnOkCancelClosed 1 erased", "OnOkCancelClosed 0 erased"}));
    // Ids keep growing.
    EXPECT_EQ(meeting_->Dialogs().NextId(), 2);
}

// The parameter picks the name, so a failure tells which order went wrong.
INSTANTIATE_TEST_SUITE_P(Orders, OkCancelOrderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FirstOpenedFirst" : "LastOpenedFirst"; });

// ---- the meeting window goes first

TEST_F(OkCancelDialogTest, DialogsStillOpenWhenTheWindowGoesEndAsCancelAndAreJoined) {
    ActionRun shown;
    ActionRun early;
    meeting_->OpenOkCancelDialog(Make("Left open", &shown));
    // Waiting for the window makes certain that this dialog is fully shown, in contrast to the
    // next one.
    ASSERT_NE(FindShown("Left open"), 0u);
    // One that may not even have its window yet.
    meeting_->OpenOkCancelDialog(Make("Just opened", &early));
    // No messages are served in this test, so the teardown itself has to end both dialogs; the
    // count is expected to be 0 as soon as it returns.
    meeting_->Teardown();
    EXPECT_EQ(meeting_->Dialogs().OpenCount(), 0u);
    EXPECT_EQ(shown.runs, 0);
    EXPECT_EQ(early.runs, 0);
    // Result 2 is Cancel. Counting instead of searching also catches a dialog that reports its end
    // twice.
    EXPECT_EQ(records_->Count("show_modal_dialog dialog 0 res 2"), 1);
    EXPECT_EQ(records_->Count("show_modal_dialog dialog 1 res 2"), 1);
    EXPECT_EQ(Tool({"xdotool", "search", "--onlyvisible", "--name", "^(Left open|Just opened)$"}), "");
}

// ---- what it looks like

// The question can be neither resized nor maximised: the window manager
// offers neither, and asking it anyway leaves the dialog as it was.
TEST_F(OkCancelDialogTest, KeepsItsSizeWhenResizedOrMaximised) {
    meeting_->OpenOkCancelDialog(Make("Fixed question"));
    // Filled in by the person's thread and read after the join, so they need no lock.
    plat::Rect before, afterResize, afterMaximise;
    std::string actions;
    person_ = std::thread([&] {
        const WindowId window = FindShown("Fixed question");
        if (!window) return;
        before = plat::ui::WindowRect(window);
        // The window manager publishes in this property what it lets a user do with the window.
        actions = Tool({"xprop", "-id", Hex(window), "_NET_WM_ALLOWED_ACTIONS"});
        Tool({"xdotool", "windowsize", Hex(window), "900", "700"});
        Tool({"xdotool", "sync"});
        afterResize = plat::ui::WindowRect(window);
        Tool({"wmctrl", "-i", "-r", Hex(window), "-b", "add,maximized_vert,maximized_horz"});
        Tool({"xdotool", "sync"});
        afterMaximise = plat::ui::WindowRect(window);
        // Ends the dialog; otherwise the serving loop below would run to its limit.
        Tool(xtest::XdotoolKeys("Escape", window));
    });
    ASSERT_TRUE(ServeUntilNoneOpen());
    person_.join();
    // Rectangles that were never filled in would all have equal sizes and pass the comparisons
    // below.
    ASSERT_FALSE(before.Empty());
    // Searching for the common beginning also covers the _HORZ and _VERT forms of the action.
    EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
    EXPECT_EQ(actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << actions;
    // Sizes alone are compared, so the window manager may move the dialog.
    EXPECT_EQ(afterResize.Width(), before.Width());
    EXPECT_EQ(afterResize.Height(), before.Height());
    EXPECT_EQ(afterMaximise.Width(), before.Width());
    EXPECT_EQ(afterMaximise.Height(), before.Height());
}

class OkCancelScreenshotTest : public OkCancelDialogTest {
protected:
    // Without a window manager the window is the dialog's client area alone.
    OkCancelScreenshotTest() : OkCancelDialogTest(testsupport::XvfbServer::Options{}) {}

    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<unsigned char> rgb;
        // Gives the pixel as 0xRRGGBB. There is no bounds check, so x and y must lie inside the
        // picture.
        std::uint32_t At(int x, int y) const {
            // Rows follow one another with three bytes a pixel: in a picture 100 wide, (5, 2)
            // starts at (2 x 100 + 5) x 3 = 615.
            const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
            return (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
        }
    };

    // Has ImageMagick's import write the window to a PPM file and reads that back. A failed
    // command, an unexpected header or too few pixel bytes gives false, and picture may then be
    // partly filled.
    bool Import(WindowId window, Picture& picture) {
        const std::string ppm = dir_.path() + "/dialog.ppm";
        if (server_.Run({"import", "-window", Hex(window), "-depth", "8", ppm}) != 0) return false;
        std::ifstream in(ppm, std::ios::binary);
        // Reads the next header word, dropping the rest of a line that starts with a number sign,
        // which is a comment in PPM.
        auto field = [&in]() {
            std::string token;
            while (in >> token && token[0] == '#') std::getline(in, token);
            return token;
        };
        if (field() != "P6") return false;
        picture.width = std::atoi(field().c_str());
        picture.height = std::atoi(field().c_str());
        // A maximum of 255 means one byte for each colour value, which the size computed below
        // relies on.
        if (field() != "255") return false;
        // Exactly one whitespace character separates the header from the pixels. Leaving it unread
        // would shift the colours by a byte, and skipping more could swallow pixel data.
        in.get();
        picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
        return static_cast<bool>(in.read(reinterpret_cast<char*>(picture.rgb.data()), picture.rgb.size()));
    }

    // All three parts must be below 0x60, so the blue 0x0078D7 and the grey 0xADADAD of the button
    // borders do not count as text.
    static bool Dark(std::uint32_t c) { return ((c >> 16) & 0xFF) < 0x60 && ((c >> 8) & 0xFF) < 0x60 && (c & 0xFF) < 0x60; }
    // Counts dark pixels with right and bottom exclusive. The area is cut off at the picture's
    // right and bottom edges, but left and top must not be negative.
    static int DarkIn(const Picture& p, const plat::Rect& r) {
        int n = 0;
        for (int y = r.top; y < r.bottom && y < p.height; ++y)
            for (int x = r.left; x < r.right && x < p.width; ++x) n += Dark(p.At(x, y)) ? 1 : 0;
        return n;
    }

    testsupport::TempDir dir_;
};

TEST_F(OkCancelScreenshotTest, ButtonsAndMessageAtTheTemplatesPlaces) {
    meeting_->OpenOkCancelDialog(Make("Screenshot"));
    const WindowId window = FindShown("Screenshot");
    ASSERT_NE(window, 0u);
    Picture shot;
    // The dialog draws once it is shown; a bound only ends a hung test.
    const auto tmpl = sswtl::COKCancelDialog::Template();
    auto place = [&tmpl](int id) { return plat::ui::ControlPixels(tmpl, id); };
    const plat::Rect ok = place(plat::ui::kIdOk);
    const plat::Rect cancel = place(plat::ui::kIdCancel);
    const plat::Rect message = place(sswtl::COKCancelDialog::kIdMessage);
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    // A picture taken before the message is drawn has no dark pixel in its box, so another is
    // taken. A failed import ends the test at once.
    do {
        ASSERT_TRUE(Import(window, shot));
    } while (DarkIn(shot, message) == 0 && std::chrono::steady_clock::now() < deadline);

    // The template's whole area in dialog units, converted the same way as the controls.
    const plat::Rect whole = plat::ui::DialogUnitsToPixels(tmpl, plat::Rect{0, 0, 262, 86});
    EXPECT_EQ(shot.width, whole.Width());
    EXPECT_EQ(shot.height, whole.Height());
    // OK is the focused default button, Cancel a plain one, each with its
    // caption inside.
    EXPECT_EQ(shot.At(ok.left, (ok.top + ok.bottom) / 2), 0x0078D7u);
    EXPECT_EQ(shot.At(cancel.left, (cancel.top + cancel.bottom) / 2), 0xADADADu);
    // Right is exclusive, so the last column of the button is right - 1.
    EXPECT_EQ(shot.At(cancel.right - 1, cancel.top), 0xADADADu);
    // Two pixels are left off on every side to keep the border out, so what is counted is the
    // caption.
    EXPECT_GT(DarkIn(shot, plat::Rect{ok.left + 2, ok.top + 2, ok.right - 2, ok.bottom - 2}), 0);
    EXPECT_GT(DarkIn(shot, plat::Rect{cancel.left + 2, cancel.top + 2, cancel.right - 2, cancel.bottom - 2}), 0);
    // The message in its box, and nothing between it and the buttons or
    // left of them.
    EXPECT_GT(DarkIn(shot, message), 0);
    // The band between message and buttons over the full width; the next check takes the area left
    // of OK down to the bottom.
    EXPECT_EQ(DarkIn(shot, plat::Rect{0, message.bottom, shot.width, ok.top}), 0);
    EXPECT_EQ(DarkIn(shot, plat::Rect{0, ok.top, ok.left, shot.height}), 0);
    // Near the bottom left corner, where no control lies, the plain dialog background shows.
    EXPECT_EQ(shot.At(1, shot.height - 2), 0xF0F0F0u);

    // Nobody answers this dialog, so tearing down the meeting window is what ends it.
    meeting_->Teardown();
}

}  // namespace
