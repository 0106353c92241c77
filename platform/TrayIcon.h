#pragma once
// An icon in the desktop's system tray (the XEmbed system-tray protocol).
// Without a tray the icon waits and docks as soon as one appears. Its tip
// shows while the pointer rests on it (and names its window for task lists). Clicks on
// it are posted to the notify window as callbackMsg with wparam = the icon's
// id and lparam = the mouse message (kMsgLButtonUp, kMsgRButtonUp, ...,
// kMsgLButtonDblClk).
// GUI thread: the icon lives on the thread that added it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Image.h"
#include "platform/WindowId.h"

namespace plat::ui {

class TrayIcon {
 public:
  // Posted after the second press of a double click, besides the presses.
  static constexpr std::uint32_t kMsgLButtonDblClk = 0x0203;
  static constexpr std::chrono::milliseconds kDoubleClickTime{500};

  TrayIcon();
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // False when there is no display. tip is cut to 127 characters.
  bool Add(WindowId notify, int id, const Image& icon, const std::string& tip, std::uint32_t callbackMsg);
  bool Modify(const std::string& tip);
  bool ModifyIcon(const Image& icon);
  void Remove();

  // The icon's own window (0 before Add): what the tray embeds.
  WindowId window() const;
  bool docked() const;
  const std::string& tip() const;
  // The tip's own window (0 before Add).
  WindowId tipWindow() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat::ui
