/*
 * Builds the share menu from a snapshot of the state and turns a chosen command id back into an
 * action. The ids tie the two halves together: BuildShareMenu gives monitors, log levels and
 * windows their ids, and HandleShareMenuCommand decodes them and calls the matching callback.
 * ListApplications numbers the windows, so the list used to build a menu must also be the one used
 * to handle its command. One table serves the log level items in both directions.
 */
#include "gui/ShareMenu.h"

#include <algorithm>

#include "gui/VideoSettings.h"

namespace sswtl {
namespace {

using plat::ui::Item;
using plat::ui::MenuItem;
using plat::ui::Separator;
using plat::ui::Submenu;
namespace ids = share_menu;

// The current choice: checked, the default of its menu, and greyed while it
// can't be chosen again.
void Mark(MenuItem& item, const ShareMenuState& state) {
    item.checked = true;
    item.isDefault = true;
    item.grayed = !state.currentSelectable;
}

// An item stands for a range of engine levels but sets a single one. At level 2 "Error" is shown
// as current, and choosing it sets 1.
struct LogItem {
    int id;
    const char* text;
    int level;       // what choosing it sets
    int shownFrom;   // lowest engine level for which it is the current one
    int shownUpTo;
};

// The rows appear in the menu in this order. Their ranges cover 0 to 9 with no gap or overlap, so
// each of these levels has exactly one current item; keep it so when changing a row.
constexpr LogItem kLogItems[] = {
    {ids::kLogNone, "None", 0, 0, 0},          {ids::kLogNone + 1, "Error", 1, 1, 2},
    {ids::kLogNone + 2, "Info", 4, 3, 4},      {ids::kLogNone + 3, "Debug", 5, 5, 5},
    {ids::kLogNone + 4, "Trace", 6, 6, 6},     {ids::kLogVerboseTrace, "Verbose Trace", 9, 7, 9},
};

bool SessionExists(int sharingState) {
    return sharingState != IGUI::SHARING_IDLE && sharingState != IGUI::SHARING_STOPPED;
}

void AddSessionItems(const ShareMenuState& state, std::vector<MenuItem>& menu) {
    // The cap keeps monitor ids within the range set aside for them, whatever count the state
    // reports.
    const int monitors = std::min(state.monitorCount, ids::kMaxMonitors);
    for (int i = 0; i < monitors; ++i) {
        MenuItem item = Item(ids::kFirstMonitor + i,
                             i == state.primaryMonitor ? "Primary Monitor" : "Monitor-" + std::to_string(i + 1));
        // For a single monitor, the shared area's value is the monitor's index itself.
        if (state.area == i) Mark(item, state);
        menu.push_back(std::move(item));
    }
    if (state.monitorCount > 1) {
        MenuItem item = Item(ids::kEntireDesktop, "Entire Desktop");
        if (state.area == IGUI::ALL_MONITORS) Mark(item, state);
        menu.push_back(std::move(item));
    }

    menu.push_back(Separator());
    std::vector<MenuItem> applications;
    for (const ApplicationEntry& entry : state.applications) {
        MenuItem item = Item(entry.id, entry.text);
        item.data = entry.window;
        item.icon = entry.icon;
        // The shared window is the submenu's default but is not checked.
        if (state.area == IGUI::APPLICATION && state.window == entry.window) {
            item.isDefault = true;
            item.grayed = !state.currentSelectable;
        }
        applications.push_back(std::move(item));
    }
    menu.push_back(Submenu("Applications", std::move(applications)));

    menu.push_back(Separator());
    MenuItem area = Item(ids::kUserDefinedArea, "User Defined Area ...");
    if (state.area == IGUI::USER_AREA) Mark(area, state);
    menu.push_back(std::move(area));

    menu.push_back(Separator());
    // In session states other than these and the suspended one, neither Pause nor Resume is
    // offered, but Stop Sharing is.
    if (state.sharingState == IGUI::SHARING_STARTED || state.sharingState == IGUI::UNPAUSED_BY_WEB) {
        menu.push_back(Item(ids::kPause, "Pause"));
    } else if (state.sharingState == IGUI::SHARING_SUSPENDED) {
        menu.push_back(Item(ids::kResume, "Resume"));
    }
    menu.push_back(Item(ids::kStopSharing, "Stop Sharing"));
    if (state.full) menu.push_back(Separator());
}

void AddAdvanced(const ShareMenuState& state, std::vector<MenuItem>& menu) {
    if (state.lyncInstalled) {
        menu.push_back(state.lyncIntegrated ? Item(ids::kRemoveLync, "Remove Lync Integration (beta)")
                                            : Item(ids::kInstallLync, "Install Lync Integration (beta)"));
    }
    std::vector<MenuItem> levels;
    const int current = LogCommandOfLevel(state.logLevel);
    for (const LogItem& row : kLogItems) {
        MenuItem item = Item(row.id, row.text);
        if (row.id == current) {
            item.checked = true;
            item.isDefault = true;
        }
        levels.push_back(std::move(item));
    }
    MenuItem tcp = Item(ids::kVideoThroughTcp, "Video through TCP");
    // The item stands for TLS without UDP. With both on, UDP is still allowed, so it stays
    // unchecked.
    if (state.useTls && !state.useUdp) {
        tcp.checked = true;
        tcp.isDefault = true;
    }
    std::vector<MenuItem> advanced;
    advanced.push_back(Submenu("Log Level", std::move(levels)));
    advanced.push_back(Submenu("Video Options", {std::move(tcp)}));
    menu.push_back(Submenu("Advanced", std::move(advanced)));
}

}  // namespace

std::vector<MenuItem> BuildShareMenu(const ShareMenuState& state) {
    std::vector<MenuItem> menu;
    // Without a session there is nothing to share or stop, so the menu starts with the advanced
    // part or the update check.
    if (SessionExists(state.sharingState)) AddSessionItems(state, menu);
    if (state.full) AddAdvanced(state, menu);
    menu.push_back(Item(ids::kCheckForUpdates, "Check for Updates"));
    if (state.withQuit) {
        if (state.full) menu.push_back(Separator());
        menu.push_back(Item(ids::kQuit, "Quit"));
    }
    return menu;
}

std::vector<ApplicationEntry> ListApplications(
    const std::vector<WindowCandidate>& windows, const std::vector<IGUI::WindowHandle>& excluded,
    const std::function<bool(IGUI::WindowHandle)>& isShareable,
    const std::function<std::optional<plat::ui::Image>(IGUI::WindowHandle)>& iconOf) {
    std::vector<ApplicationEntry> entries;
    int next = ids::kFirstApplication;
    // Windows keep the order they come in. The tests on handle, title and exclusion run before
    // isShareable, and icons are fetched only for windows that stay. Either callback may be empty:
    // then no window is refused, or no icon is set.
    for (const WindowCandidate& candidate : windows) {
        if (candidate.window == 0 || candidate.title.empty()) continue;
        if (std::find(excluded.begin(), excluded.end(), candidate.window) != excluded.end()) continue;
        if (isShareable && !isShareable(candidate.window)) continue;
        ApplicationEntry entry;
        // The id advances only for kept windows, so if the second of three is refused, the others
        // get kFirstApplication and kFirstApplication + 1.
        entry.id = next++;
        entry.window = candidate.window;
        entry.text = "  " + candidate.title;
        if (iconOf) entry.icon = iconOf(candidate.window);
        entries.push_back(std::move(entry));
    }
    return entries;
}

int LogLevelOfCommand(int id) {
    for (const LogItem& row : kLogItems) {
        if (row.id == id) return row.level;
    }
    // A negative value marks "not a log command", since 0 is a real level, that of "None".
    return -1;
}

int LogCommandOfLevel(int level) {
    for (const LogItem& row : kLogItems) {
        if (row.shownFrom <= level && level <= row.shownUpTo) return row.id;
    }
    return 0;
}

// From both on, UDP is dropped, leaving TLS alone. TLS alone becomes UDP alone, and UDP alone
// becomes TLS alone. With both off, TLS comes on. Repeated switching thus alternates between the
// two and doesn't return to both.
void SwitchVideoTransport(bool& useTls, bool& useUdp) {
    if (useTls && useUdp) {
        useUdp = false;
        return;
    }
    // The old value is saved because useTls is flipped before useUdp takes it over.
    const bool oldTls = useTls;
    useTls = !useTls;
    useUdp = oldTls;
}

void SwitchVideoTransport(VideoSettings& settings) {
    // The work is done on local bools, which can bind to the reference parameters whatever type
    // the settings fields have.
    bool tls = settings.use_tls;
    bool udp = settings.use_udp;
    SwitchVideoTransport(tls, udp);
    settings.use_tls = tls;
    settings.use_udp = udp;
}

void HandleShareMenuCommand(int id, int sharingState, const std::vector<ApplicationEntry>& applications,
                            const ShareMenuActions& actions) {
    auto run = [](const std::function<void()>& fn) {
        if (fn) fn();
    };
    auto share = [&](int area, IGUI::WindowHandle window) {
        if (actions.shareTarget) actions.shareTarget(static_cast<IGUI::SharedArea>(area), window);
    };
    // Subtracting the first id gives back the monitor index, which is passed on as the area; no
    // window goes with it.
    if (id >= ids::kFirstMonitor && id < ids::kFirstMonitor + 9) return share(id - ids::kFirstMonitor, 0);
    // Log ids are tried before the application test, which has no upper bound and would swallow
    // any log id above its start.
    if (const int level = LogLevelOfCommand(id); level >= 0) {
        if (actions.setLogLevel) actions.setLogLevel(level);
        return;
    }
    if (id >= ids::kFirstApplication) {
        for (const ApplicationEntry& entry : applications) {
            // An id that matches no listed window, or one with a zero handle, does nothing.
            if (entry.id == id && entry.window) return share(IGUI::APPLICATION, entry.window);
        }
        return;
    }
    switch (id) {
        case ids::kQuit:
            return run(actions.quit);
        case ids::kStopSharing:
            return run(actions.stopSharing);
        case ids::kCheckForUpdates:
            return run(actions.checkForUpdates);
        case ids::kUserDefinedArea:
            return run(actions.userDefinedArea);
        case ids::kEntireDesktop:
            return share(IGUI::ALL_MONITORS, 0);
        case ids::kPause:
            // The state is tested again with the menu's own conditions, so a Pause or Resume
            // command that no longer fits the session is dropped.
            if (sharingState == IGUI::SHARING_STARTED || sharingState == IGUI::UNPAUSED_BY_WEB) run(actions.pause);
            return;
        case ids::kResume:
            if (sharingState == IGUI::SHARING_SUSPENDED) run(actions.resume);
            return;
        case ids::kVideoThroughTcp:
            return run(actions.switchVideoTransport);
        case ids::kInstallLync:
            return run(actions.installLync);
        case ids::kRemoveLync:
            return run(actions.removeLync);
        default:
            return;
    }
}

}  // namespace sswtl
