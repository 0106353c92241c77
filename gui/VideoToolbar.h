#pragma once
// The docked video toolbar under the docked video: camera on/off strips,
// camera settings, start and stop camera, leave the conference. Every
// click becomes a message to its owner (the window hosting the web page,
// see VideoWindows). GUI thread only.

#include <array>
#include <memory>
#include <optional>

#include "gui/VideoToolbarItem.h"
#include "platform/Window.h"

namespace sswtl {

class VideoToolbar : public plat::ui::WindowHandler {
 public:
  static constexpr const char* kClassName = "Video toolbar";
  static constexpr std::uint32_t kBackground = 0xFF202020;  // RGB(32, 32, 32)

  explicit VideoToolbar(plat::ui::WindowId owner) : owner_(owner) {}
  ~VideoToolbar() override;
  VideoToolbar(const VideoToolbar&) = delete;
  VideoToolbar& operator=(const VideoToolbar&) = delete;

  // A visible child of parent with its six controls.
  bool Create(plat::ui::WindowId parent);
  plat::ui::WindowId Window() const { return window_; }
  // Shows strip and button for the owner's streaming answer.
  void UpdateButtons();
  // Null for an id that is not one of its controls.
  VideoToolbarItem* Item(int id);

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 private:
  void ShowStreaming(bool streaming);

  plat::ui::WindowId owner_;
  plat::ui::WindowId window_ = 0;
  std::array<std::unique_ptr<VideoToolbarItem>, 6> items_;
};

}  // namespace sswtl
