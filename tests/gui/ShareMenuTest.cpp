// The share menu's items by sharing state, monitors, windows and settings,
// and what its commands do.

#include "gui/ShareMenu.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "gui/VideoSettings.h"

namespace {

using plat::ui::MenuItem;
using namespace sswtl;
namespace ids = sswtl::share_menu;

// The menu as one line per item: text (or "-"), with [x] checked, [d]
// default, [g] greyed, and a submenu's items indented below it.
void Describe(const std::vector<MenuItem>& items, const std::string& indent, std::string& out) {
    for (const MenuItem& item : items) {
        // A separator prints as "-" whatever its text, so the expected menus don't depend on text
        // a separator may carry.
        out += indent + (item.separator ? "-" : item.text);
        if (item.checked) out += " [x]";
        if (item.isDefault) out += " [d]";
        if (item.grayed) out += " [g]";
        out += "\n";
        // Each level adds two spaces. An application's own text starts with two more, so it shows
        // up four spaces deep below "Applications".
        Describe(item.submenu, indent + "  ", out);
    }
}

std::string Describe(const std::vector<MenuItem>& items) {
    std::string out;
    Describe(items, "", out);
    return out;
}

// Searches depth first and returns the first item with exactly this text, or null. The pointer
// goes into the given vector, so the menu must outlive it.
const MenuItem* Find(const std::vector<MenuItem>& items, const std::string& text) {
    for (const MenuItem& item : items) {
        if (item.text == text) return &item;
        if (const MenuItem* inner = Find(item.submenu, text)) return inner;
    }
    return nullptr;
}

// The Advanced part as it looks for the log level that Sharing() sets: level 3 has no item of its
// own and is shown as Info.
const char kAdvanced[] =
    "Advanced\n"
    "  Log Level\n"
    "    None\n"
    "    Error\n"
    "    Info [x] [d]\n"
    "    Debug\n"
    "    Trace\n"
    "    Verbose Trace\n"
    "  Video Options\n"
    "    Video through TCP\n";

// The starting point of the cases: two monitors, the first of them primary. Each case then changes
// just what it is about.
ShareMenuState Sharing(int state) {
    ShareMenuState s;
    s.sharingState = state;
    s.logLevel = 3;
    s.monitorCount = 2;
    s.primaryMonitor = 0;
    return s;
}

struct MenuCase {
    const char* name;
    ShareMenuState state;
    std::string expected;
};

// Cases print as their names.
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class ShareMenuBuild : public testing::TestWithParam<MenuCase> {};

// Compares the whole menu as text, so an extra, missing or moved item fails as surely as a wrong
// mark.
TEST_P(ShareMenuBuild, Items) { EXPECT_EQ(Describe(BuildShareMenu(GetParam().state)), GetParam().expected); }

// Used with states 0 and 3, in which the menu has no monitors, no applications and nothing to
// pause or stop.
MenuCase NoSession(int state, const char* name) {
    ShareMenuState s = Sharing(state);
    return {name, s, std::string(kAdvanced) + "Check for Updates\n-\nQuit\n"};
}

// The Lync item appears once Lync is installed, in front of Advanced, and its verb follows whether
// the integration is already in place.
MenuCase NoSessionWithLync(bool integrated) {
    ShareMenuState s = Sharing(0);
    s.lyncInstalled = true;
    s.lyncIntegrated = integrated;
    return {integrated ? "LyncIntegrated" : "LyncInstalled", s,
            std::string(integrated ? "Remove" : "Install") + " Lync Integration (beta)\n" + kAdvanced +
                "Check for Updates\n-\nQuit\n"};
}

MenuCase ActiveOnPrimary() {
    ShareMenuState s = Sharing(1);
    s.monitorCount = 2;
    // Monitors count from 0 here but from 1 in the texts, so index 1 turns the second row into
    // "Primary Monitor" and leaves "Monitor-1" above it. Area 1 is that same monitor. It is greyed
    // because currentSelectable isn't set.
    s.primaryMonitor = 1;
    s.area = static_cast<IGUI::SharedArea>(1);
    return {"SharingMarksChoiceGreyed", s,
            "Monitor-1\nPrimary Monitor [x] [d] [g]\nEntire Desktop\n-\nApplications\n-\nUser Defined Area ...\n-\n"
            "Pause\nStop Sharing\n-\n" +
                std::string(kAdvanced) + "Check for Updates\n-\nQuit\n"};
}

MenuCase ChoiceSelectable(int state, const char* name, const char* pauseOrResume) {
    ShareMenuState s = Sharing(state);
    s.area = IGUI::ALL_MONITORS;
    // Takes the grey off the current choice, which is still checked and default.
    s.currentSelectable = true;
    // Without full the Advanced part is left out, and without withQuit the last separator and Quit
    // go too.
    s.full = false;
    s.withQuit = false;
    // State 2 expects "Resume" and state 5 expects neither Pause nor Resume, so the caller passes
    // that line, or "" for none.
    return {name, s,
            std::string("Primary Monitor\nMonitor-2\nEntire Desktop [x] [d]\n-\nApplications\n-\nUser Defined Area "
                        "...\n-\n") +
                pauseOrResume + "Stop Sharing\nCheck for Updates\n"};
}

MenuCase OneMonitor() {
    ShareMenuState s = Sharing(1);
    // With a single monitor "Entire Desktop" would mean the same as the monitor, so that row is
    // absent.
    s.monitorCount = 1;
    s.full = false;
    s.withQuit = false;
    return {"OneMonitorNoEntireDesktop", s,
            "Primary Monitor [x] [d] [g]\n-\nApplications\n-\nUser Defined Area ...\n-\nPause\nStop Sharing\nCheck "
            "for Updates\n"};
}

MenuCase TenMonitors() {
    ShareMenuState s = Sharing(4);
    s.monitorCount = 10;
    // Index 9 is the tenth monitor and gets no row, so none of the eight rows is called "Primary
    // Monitor" and each keeps its number.
    s.primaryMonitor = 9;  // beyond the eight listed
    s.area = IGUI::USER_AREA;
    s.full = false;
    s.withQuit = false;
    std::string expected;
    for (int i = 1; i <= 8; ++i) expected += "Monitor-" + std::to_string(i) + "\n";
    expected += "Entire Desktop\n-\nApplications\n-\nUser Defined Area ... [x] [d] [g]\n-\nStop Sharing\nCheck for Updates\n";
    return {"TenMonitorsListEight", s, expected};
}

MenuCase SharedApplication(bool selectable) {
    // State 6 offers Pause and greys the shared window. State 5 offers no Pause and leaves the
    // window selectable.
    ShareMenuState s = Sharing(selectable ? 5 : 6);
    s.area = IGUI::APPLICATION;
    s.window = 0x200;
    s.currentSelectable = selectable;
    s.full = false;
    s.withQuit = false;
    // The window handle picks the marked row: 0x200 matches Browser. An application is marked as
    // default but not checked, unlike a monitor or an area.
    s.applications = {{ids::kFirstApplication, 0x100, "  Editor", {}}, {ids::kFirstApplication + 1, 0x200, "  Browser", {}}};
    return {selectable ? "SharedWindowSelectableWhenPaused" : "SharedWindowGreyedWhileSharing", s,
            std::string("Primary Monitor\nMonitor-2\nEntire Desktop\n-\nApplications\n    Editor\n    Browser [d]") +
                (selectable ? "" : " [g]") + "\n-\nUser Defined Area ...\n-\n" + (selectable ? "" : "Pause\n") +
                "Stop Sharing\nCheck for Updates\n"};
}

MenuCase TcpChecked() {
    ShareMenuState s = Sharing(3);
    s.withQuit = false;  // the full menu without quit
    s.useUdp = false;
    // Level 8 has no item of its own and is shown under Verbose Trace, like 7 and 9.
    s.logLevel = 8;
    return {"TlsOnlyChecksTcpAndVerboseTrace", s,
            "Advanced\n  Log Level\n    None\n    Error\n    Info\n    Debug\n    Trace\n    Verbose Trace [x] [d]\n"
            "  Video Options\n    Video through TCP [x] [d]\nCheck for Updates\n"};
}

INSTANTIATE_TEST_SUITE_P(Cases, ShareMenuBuild,
                         testing::Values(NoSession(0, "IdleFromTray"), NoSession(3, "StoppedFromTray"),
                                         NoSessionWithLync(false), NoSessionWithLync(true), ActiveOnPrimary(),
                                         ChoiceSelectable(2, "SuspendedChoiceSelectable", "Resume\n"),
                                         ChoiceSelectable(5, "PausedChoiceSelectable", ""), OneMonitor(),
                                         TenMonitors(), SharedApplication(false), SharedApplication(true),
                                         TcpChecked()),
                         [](const testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

TEST(ShareMenu, ItemsCarryTheirIdsAndWindows) {
    ShareMenuState s = Sharing(1);
    s.applications = {{ids::kFirstApplication, 0x42, "  Editor", {}}};
    // Kept in a variable because the pointers Find returns below lead into it.
    const auto menu = BuildShareMenu(s);
    const MenuItem* app = Find(menu, "  Editor");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->id, 33001);
    // The window handle travels in the item's data, apart from the command id.
    EXPECT_EQ(app->data, 0x42u);
    // Fixed numbers instead of the constants, so a constant changed by mistake fails here.
    const std::pair<const char*, int> expected[] = {
        {"Primary Monitor", 32781}, {"Monitor-2", 32782},   {"Entire Desktop", 32790},    {"User Defined Area ...", 32780},
        {"Pause", 32791},           {"Stop Sharing", 32301}, {"Check for Updates", 32302}, {"Quit", 32300},
        {"None", 32794},            {"Verbose Trace", 32799}, {"Video through TCP", 32813}};
    for (const auto& [text, id] : expected) {
        const MenuItem* item = Find(menu, text);
        ASSERT_NE(item, nullptr) << text;
        EXPECT_EQ(item->id, id) << text;
    }
}

TEST(ShareMenu, ListsTitledShareableWindowsButNotTheTraysOwn) {
    // Two windows of six remain. 0x11 has no title, 0x12 and 0x15 are in the list of own windows,
    // and the callback turns down 0x13.
    const std::vector<WindowCandidate> windows = {
        {0x10, "Editor"}, {0x11, ""}, {0x12, "Shared Application"}, {0x13, "Hidden tool"}, {0x14, "Browser"},
        {0x15, "Shared Area"}};
    const auto entries = ListApplications(
        windows, {0x12, 0x15}, [](IGUI::WindowHandle w) { return w != 0x13; },
        [](IGUI::WindowHandle w) -> std::optional<plat::ui::Image> {
            if (w == 0x14) return plat::ui::Image(16, 16, 0xFF0000FF);
            return std::nullopt;
        });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 33001);
    EXPECT_EQ(entries[0].window, 0x10u);
    EXPECT_EQ(entries[0].text, "  Editor");
    EXPECT_FALSE(entries[0].icon);
    // Ids are given to the listed windows and not to the candidates: Browser is fifth in the input
    // but second in the list, so it gets 33002 without a gap.
    EXPECT_EQ(entries[1].id, 33002);
    EXPECT_EQ(entries[1].text, "  Browser");
    EXPECT_TRUE(entries[1].icon);
}

TEST(ShareMenu, LogLevelItemsSetAndShowTheirLevels) {
    // 32800 lies just past the last level item and gives -1, which stands for no level.
    const std::pair<int, int> sets[] = {{32794, 0}, {32795, 1}, {32796, 4}, {32797, 5}, {32798, 6}, {32799, 9}, {32800, -1}};
    for (const auto& [id, level] : sets) EXPECT_EQ(LogLevelOfCommand(id), level) << id;
    // The two directions aren't inverses. Ten levels share six items, so level 2 shows as Error,
    // whose command sets 1, and level 7 shows as Verbose Trace, whose command sets 9.
    const int shown[] = {32794, 32795, 32795, 32796, 32796, 32797, 32798, 32799, 32799, 32799};
    for (int level = 0; level <= 9; ++level) EXPECT_EQ(LogCommandOfLevel(level), shown[level]) << level;
}

TEST(ShareMenu, VideoThroughTcpSwitchesBetweenTlsOnlyAndUdpOnly) {
    // Fresh settings turn to TLS only on the first switch, and each later switch swaps the two, so
    // they are never both on or both off after a switch.
    VideoSettings settings;
    const std::pair<bool, bool> expected[] = {{true, false}, {false, true}, {true, false}};
    for (const auto& [tls, udp] : expected) {
        SwitchVideoTransport(settings);
        EXPECT_EQ(static_cast<bool>(settings.use_tls), tls);
        EXPECT_EQ(static_cast<bool>(settings.use_udp), udp);
    }
}

// Records which action a command ran.
struct Recorder {
    std::vector<std::string> calls;
    // The actions hold a pointer to this recorder, so it must stay alive and in place while they
    // can be called.
    ShareMenuActions actions() {
        ShareMenuActions a;
        a.quit = [this] { calls.push_back("quit"); };
        a.stopSharing = [this] { calls.push_back("stop"); };
        a.checkForUpdates = [this] { calls.push_back("updates"); };
        a.userDefinedArea = [this] { calls.push_back("area"); };
        a.shareTarget = [this](IGUI::SharedArea area, IGUI::WindowHandle w) {
            // Area and window are written as decimal numbers, so window 0x77 shows up as 119.
            calls.push_back("share " + std::to_string(area) + " " + std::to_string(w));
        };
        a.pause = [this] { calls.push_back("pause"); };
        a.resume = [this] { calls.push_back("resume"); };
        a.setLogLevel = [this](int level) { calls.push_back("level " + std::to_string(level)); };
        a.switchVideoTransport = [this] { calls.push_back("tcp"); };
        a.installLync = [this] { calls.push_back("lync+"); };
        a.removeLync = [this] { calls.push_back("lync-"); };
        return a;
    }
};

struct CommandCase {
    const char* name;
    int id;
    int sharingState;
    const char* expected;  // "" when nothing runs
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class ShareMenuCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(ShareMenuCommand, Runs) {
    Recorder recorder;
    const std::vector<ApplicationEntry> apps = {{33001, 0x77, "  Editor", {}}};
    // The id decides the action and the sharing state can still block it: Pause runs in states 1
    // and 6 but not in 2.
    HandleShareMenuCommand(GetParam().id, GetParam().sharingState, apps, recorder.actions());
    const std::string got = recorder.calls.empty() ? "" : recorder.calls.front();
    EXPECT_EQ(got, GetParam().expected);
    // Just the first call is compared above, so this makes sure that no second action ran along
    // with it.
    EXPECT_LE(recorder.calls.size(), 1u);
}

// Monitor commands count up from 32781, so 32789 shares area 8, and 32790, the desktop, shares
// area 9. An application shares area 10 with its window. 33002 points past the single entry, as
// when a window has gone since the menu was built, and does nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShareMenuCommand,
    testing::Values(CommandCase{"Quit", 32300, 0, "quit"}, CommandCase{"Stop", 32301, 1, "stop"},
                    CommandCase{"Updates", 32302, 0, "updates"}, CommandCase{"UserArea", 32780, 1, "area"},
                    CommandCase{"FirstMonitor", 32781, 1, "share 0 0"}, CommandCase{"NinthMonitor", 32789, 1, "share 8 0"},
                    CommandCase{"Desktop", 32790, 1, "share 9 0"}, CommandCase{"PauseSharing", 32791, 1, "pause"},
                    CommandCase{"PauseUnpaused", 32791, 6, "pause"}, CommandCase{"PauseWhenSuspended", 32791, 2, ""},
                    CommandCase{"ResumeSuspended", 32792, 2, "resume"}, CommandCase{"ResumeSharing", 32792, 1, ""},
                    CommandCase{"Info", 32796, 0, "level 4"}, CommandCase{"VerboseTrace", 32799, 0, "level 9"},
                    CommandCase{"Tcp", 32813, 0, "tcp"}, CommandCase{"InstallLync", 32814, 0, "lync+"},
                    CommandCase{"RemoveLync", 32815, 0, "lync-"}, CommandCase{"Application", 33001, 1, "share 10 119"},
                    CommandCase{"StaleApplication", 33002, 1, ""}, CommandCase{"Unknown", 32793, 1, ""}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST(ShareMenu, AbsentPartsDoNothing) {
    // No controller: the actions are empty and no command may fail.
    for (int id : {32300, 32301, 32302, 32780, 32781, 32790, 32791, 32792, 32796, 32813, 32814, 32815, 33001}) {
        // 33001 matches the entry given here, so the lookup succeeds and the command gets as far
        // as the unset share action. State 1 likewise lets Pause through to its unset action.
        HandleShareMenuCommand(id, 1, {{33001, 5, "  x", {}}}, ShareMenuActions{});
    }
}

}  // namespace
