#pragma once
// The share-selection menu: what the user may share (monitors, the whole
// desktop, one application window, a user-defined area), pause, resume and
// stop, and the tray's extra commands. Building the items is a pure function
// of what the tray GUI knows when the menu opens; carrying out a chosen
// command goes through ShareMenuActions, so the same rules serve the tray
// GUI and its tests. GUI thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/IGUI.h"
#include "platform/Image.h"
#include "platform/Menu.h"

class VideoSettings;

namespace sswtl {

// Command ids of the menu's items.
namespace share_menu {
constexpr int kQuit = 32300;
constexpr int kStopSharing = 32301;
constexpr int kCheckForUpdates = 32302;
constexpr int kUserDefinedArea = 32780;
constexpr int kFirstMonitor = 32781;  // .. 32789: monitor index id - 32781
constexpr int kMaxMonitors = 8;
constexpr int kEntireDesktop = 32790;
constexpr int kPause = 32791;
constexpr int kResume = 32792;
constexpr int kLogNone = 32794;  // .. 32799: the six log-level items
constexpr int kLogVerboseTrace = 32799;
constexpr int kVideoThroughTcp = 32813;
constexpr int kInstallLync = 32814;
constexpr int kRemoveLync = 32815;
constexpr int kFirstApplication = 33001;
}  // namespace share_menu

// One listed application window; ids count from 33001 in listing order.
struct ApplicationEntry {
    int id = 0;
    IGUI::WindowHandle window = 0;
    std::string text;  // two blanks and the window's title
    std::optional<plat::ui::Image> icon;
};

// A top-level window as the desktop lists it, before the menu's filter.
struct WindowCandidate {
    IGUI::WindowHandle window = 0;
    std::string title;
};

// What a menu is built from.
struct ShareMenuState {
    int sharingState = 0;  // the last sharing event (IGUI::SharingEvent)
    IGUI::SharedArea area = IGUI::MONITOR_FIRST;
    IGUI::WindowHandle window = 0;
    bool currentSelectable = false;  // the current choice may be chosen again
    bool full = true;                // from the tray icon: Lync, Advanced and the separator before Quit
    bool withQuit = true;
    int monitorCount = 1;
    int primaryMonitor = 0;
    std::vector<ApplicationEntry> applications;
    bool lyncInstalled = false;
    bool lyncIntegrated = false;
    int logLevel = 0;  // the log engine's current level
    bool useTls = true;
    bool useUdp = true;
};

// The items of the menu, top to bottom.
std::vector<plat::ui::MenuItem> BuildShareMenu(const ShareMenuState& state);

// The windows the Applications submenu lists: in the desktop's order, the
// shareable ones with a title that are not excluded (the tray's own
// windows), numbered from 33001. iconOf may be empty.
std::vector<ApplicationEntry> ListApplications(const std::vector<WindowCandidate>& windows,
                                               const std::vector<IGUI::WindowHandle>& excluded,
                                               const std::function<bool(IGUI::WindowHandle)>& isShareable,
                                               const std::function<std::optional<plat::ui::Image>(IGUI::WindowHandle)>& iconOf);

// The level a log-level item sets (-1 for other ids), and the item that
// shows an engine level as the current one.
int LogLevelOfCommand(int id);
int LogCommandOfLevel(int level);

// "Video through TCP": from TLS and UDP both on to TLS only, then between
// TLS only and UDP only.
void SwitchVideoTransport(bool& useTls, bool& useUdp);
void SwitchVideoTransport(VideoSettings& settings);

// What the commands do; an empty function is a part that is absent (no
// controller) and the command then does nothing.
struct ShareMenuActions {
    std::function<void()> quit;
    std::function<void()> stopSharing;
    std::function<void()> checkForUpdates;
    std::function<void()> userDefinedArea;
    // The share-target choice: record it, then resume.
    std::function<void(IGUI::SharedArea, IGUI::WindowHandle)> shareTarget;
    std::function<void()> pause;
    std::function<void()> resume;
    std::function<void(int level)> setLogLevel;
    std::function<void()> switchVideoTransport;
    std::function<void()> installLync;
    std::function<void()> removeLync;
};

// Carries out the command of a menu built from these applications while
// the sharing state is sharingState. Unknown ids do nothing.
void HandleShareMenuCommand(int id, int sharingState, const std::vector<ApplicationEntry>& applications,
                            const ShareMenuActions& actions);

}  // namespace sswtl
