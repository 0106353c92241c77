#pragma once
// The requests the video toolbars and the detached video window send to the
// window that hosts the web page (VideoWindows turns them into video
// controller calls), and the detached window's own messages.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/MessageQueue.h"

namespace sswtl::video {

constexpr std::uint32_t kDock = plat::ui::kMsgUser + 1;  // the detached window is going
constexpr std::uint32_t kEnumCameras = plat::ui::kMsgUser + 2;
constexpr std::uint32_t kLeaveConference = plat::ui::kMsgUser + 3;
constexpr std::uint32_t kStartStreaming = plat::ui::kMsgUser + 4;
constexpr std::uint32_t kPauseStreaming = plat::ui::kMsgUser + 5;
constexpr std::uint32_t kIsStreaming = plat::ui::kMsgUser + 6;        // answer: non-zero yes
constexpr std::uint32_t kHasStartedStreaming = plat::ui::kMsgUser + 7;
constexpr std::uint32_t kIsStreamingCapable = plat::ui::kMsgUser + 8;
constexpr std::uint32_t kDockButton = plat::ui::kMsgUser + 9;
constexpr std::uint32_t kCameraCount = plat::ui::kMsgUser + 10;
constexpr std::uint32_t kGetSceneSchemes = plat::ui::kMsgUser + 11;
constexpr std::uint32_t kSetSceneScheme = plat::ui::kMsgUser + 12;  // payload SceneNamePayload

// To the detached window.
constexpr std::uint32_t kResizeTimerFired = plat::ui::kMsgUser + 20;
constexpr std::uint32_t kCameraSetupClosed = plat::ui::kMsgUser + 21;

// The scheme name travels as the message's own payload, freed with it.
using SceneNamePayload = plat::ui::ValuePayload<std::unique_ptr<std::string>>;

}  // namespace sswtl::video

namespace sswtl {
// Sends the request and returns the answer; 0 when nobody answered.
inline std::intptr_t SendVideoCommand(plat::ui::WindowId owner, std::uint32_t id,
                                      std::unique_ptr<plat::ui::Payload> payload = nullptr) {
  plat::ui::Message message;
  message.id = id;
  message.payload = std::move(payload);
  return plat::ui::Send(owner, std::move(message)).value_or(0);
}
}  // namespace sswtl
