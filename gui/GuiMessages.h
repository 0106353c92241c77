#pragma once
// The messages that the GUI shell posts or sends to its meeting window and
// control bar, and the payloads that travel with them. A payload belongs to
// the message: the receiving window reads it, and it is freed with the
// message also when the window is gone.

#include <cstdint>
#include <memory>
#include <string>

#include "gui/IGUI.h"
#include "platform/MessageQueue.h"

namespace sswtl {

constexpr std::uint32_t UserMsg(std::uint32_t n) { return plat::ui::kMsgUser + n; }

// A message without payload, for posting or sending.
inline plat::ui::Message MakeMessage(std::uint32_t id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0) {
    plat::ui::Message m;
    m.id = id;
    m.wparam = wparam;
    m.lparam = lparam;
    return m;
}

// To the meeting window.
namespace meeting {
constexpr std::uint32_t kShow = UserMsg(1);
constexpr std::uint32_t kVideo = UserMsg(2);         // wparam show; payload VideoRectPayload or none
constexpr std::uint32_t kDockVideo = UserMsg(3);
constexpr std::uint32_t kUndockVideo = UserMsg(4);   // payload UndockPayload
constexpr std::uint32_t kCameraSetup = UserMsg(5);   // lparam mode; payload CameraListPayload
constexpr std::uint32_t kSceneSchemes = UserMsg(6);  // payload SchemeSetPayload
constexpr std::uint32_t kCloseCameraSetup = UserMsg(7);
constexpr std::uint32_t kStreamingStopped = UserMsg(8);
constexpr std::uint32_t kStreamingStarted = UserMsg(9);
constexpr std::uint32_t kCloseForGood = UserMsg(10);  // sent
constexpr std::uint32_t kReload = UserMsg(11);        // payload TextPayload
constexpr std::uint32_t kStreamingCapable = UserMsg(12);
constexpr std::uint32_t kIsVideoDocked = UserMsg(13);  // sent; non-zero: docked
constexpr std::uint32_t kSceneScheme = UserMsg(14);    // wparam result; payload SchemeNamePayload
constexpr std::uint32_t kDockStateChanged = UserMsg(15);
constexpr std::uint32_t kRestore = UserMsg(16);   // lparam with video
constexpr std::uint32_t kMinimize = UserMsg(17);  // lparam with video
constexpr std::uint32_t kCameraSetupClosed = UserMsg(18);
constexpr std::uint32_t kOkCancelClosed = UserMsg(19);  // sent by a dialog's thread; wparam the dialog id
constexpr std::uint32_t kHostEnded = UserMsg(20);       // the web UI's host ended once its page had come up
}  // namespace meeting

// To the control bar.
namespace bar {
constexpr std::uint32_t kSetState = UserMsg(1);  // sent; wparam the state
constexpr std::uint32_t kSharedWindowGone = UserMsg(3);  // wparam 1 closed, 0 minimised
constexpr std::uint32_t kShowShareMenu = UserMsg(4);
constexpr std::uint32_t kRefresh = UserMsg(5);
}  // namespace bar

// To the tray GUI's hidden window.
namespace tray {
constexpr std::uint32_t kOpenClientProgress = UserMsg(200);  // from the updater: run the progress dialog
constexpr std::uint32_t kOpenFlashProgress = UserMsg(201);   // the same, before a Flash Player upgrade
constexpr std::uint32_t kFlashUpgradeFailed = UserMsg(203);  // run the Flash-failure dialog
constexpr std::uint32_t kUpdaterFinished = UserMsg(204);  // wparam 1: an installer was started
// Registered message names.
constexpr char kShowDialog[] = "AppShareShowDialog";
constexpr char kCloseDialog[] = "AppShareCloseDialog";
constexpr char kExit[] = "AppShareExit";
constexpr char kClearAlert[] = "NorvShareClearAlert";
constexpr char kShowWindowsMenu[] = "AppShareShowWindowsMenu";
}  // namespace tray

// From the updater to its progress dialog.
namespace progress {
constexpr std::uint32_t kSetPosition = UserMsg(100);  // wparam percent, lparam stage (1 client, 2/3 Flash)
constexpr std::uint32_t kClose = UserMsg(202);        // ends the dialog with the low word of wparam
}  // namespace progress

// Sent to the window from IGUI::GetMainWindow by other subsystems.
constexpr std::uint32_t kVideoFrameMsg = UserMsg(6);
constexpr std::uint32_t kKillVideoFrameMsg = UserMsg(7);

using VideoRectPayload = plat::ui::ValuePayload<IGUI::VideoRect>;
using TextPayload = plat::ui::ValuePayload<std::string>;
using CameraListPayload = plat::ui::ValuePayload<std::shared_ptr<const IGUI::CameraList>>;
using SchemeSetPayload = plat::ui::ValuePayload<std::unique_ptr<IGUI::SchemeSet>>;
using SchemeNamePayload = plat::ui::ValuePayload<std::unique_ptr<std::string>>;

struct UndockPayload : plat::ui::Payload {
    std::string title;
    std::unique_ptr<IGUI::VideoRect> rect;  // may be null
};

}  // namespace sswtl
