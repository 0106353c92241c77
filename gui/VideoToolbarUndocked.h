#pragma once
// The toolbar of the detached video window: camera state labels, camera
// settings, start and stop camera, the scene-layout chooser and (unless the
// window was placed by the web UI) the dock button, in slots computed from
// its width (VideoToolbarLayout). Clicks become messages to its owner, the
// window hosting the web page. GUI thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "gui/VideoToolbarItem.h"
#include "gui/VideoToolbarLayout.h"
#include "gui/fancygui/HostTimers.h"
#include "platform/Menu.h"
#include "platform/Window.h"

namespace sswtl {

class VideoToolbarUndocked : public plat::ui::WindowHandler {
 public:
  static constexpr const char* kClassName = "Video toolbar undocked";
  static constexpr std::uint32_t kBackground = 0xFF222222;  // RGB(34, 34, 34)

  // Chooses a row of the layout menu (each item's data: its icon's
  // resource id), the menu's left edge at at.x and centred on at.y; 0 when
  // dismissed.
  using MenuRunner = std::function<int(const std::vector<plat::ui::MenuItem>& items, plat::Point at,
                                       plat::ui::WindowId owner)>;
  // The real one: the icon menu of the layouts.
  static int TrackLayoutMenu(const std::vector<plat::ui::MenuItem>& items, plat::Point at, plat::ui::WindowId owner);

  // timers: empty for the window's own; menu: empty for the real icon menu.
  VideoToolbarUndocked(plat::ui::WindowId owner, bool noDockButton, WTL::TimerFactory timers = {},
                       MenuRunner menu = {});
  ~VideoToolbarUndocked() override;
  VideoToolbarUndocked(const VideoToolbarUndocked&) = delete;
  VideoToolbarUndocked& operator=(const VideoToolbarUndocked&) = delete;

  // A hidden child of parent at rect, with its controls.
  bool Create(plat::ui::WindowId parent, const plat::Rect& rect);
  plat::ui::WindowId Window() const { return window_; }

  void UpdateButtons();
  // Asks for the scene schemes now (0) or after ms, at most two seconds.
  void ScheduleUpdate(int ms);
  void OnDockedStateChanged(bool docked);
  void OnShow();
  void Reposition(const plat::Rect& rect);
  void RestoreCameraButton();
  void UpdateLayoutButton();
  void ShowLayoutMenu();
  void SelectLayout(int command);
  video::SchemeMap& Schemes() { return schemes_; }

  VideoToolbarItem* Item(int id);

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

 private:
  void OnCommand(int id);

  plat::ui::WindowId owner_;
  bool noDockButton_;
  WTL::TimerFactory timerFactory_;
  MenuRunner menu_;
  std::unique_ptr<WTL::IHostTimers> timers_;
  plat::ui::WindowId window_ = 0;
  std::map<int, std::unique_ptr<VideoToolbarItem>> items_;
  video::SchemeMap schemes_;
  bool menuOpen_ = false;
};

}  // namespace sswtl
