#pragma once
// A balloon tip over a tool window: shown near the pointer while it rests
// on the tool, hidden when it leaves; the text wraps at maxWidth pixels
// (whole characters and words). The tip stays on the pointer's monitor: it
// goes above the pointer near the bottom edge (a tray icon's tip) and
// leftwards near the right one. Lives on the tool's GUI thread; the tool
// must be a window of this layer made on the same thread.

#include <memory>
#include <string>

#include "platform/WindowId.h"

namespace plat::ui {

class Tooltip {
 public:
  // Check ok(): false when the tip window can't be made.
  Tooltip(WindowId owner, WindowId tool, std::string utf8, int maxWidth);
  ~Tooltip();
  Tooltip(const Tooltip&) = delete;
  Tooltip& operator=(const Tooltip&) = delete;

  bool ok() const;
  // A new text, shown at once when the tip is up.
  void SetText(std::string utf8);
  // The tip's own window (hidden while the pointer is elsewhere).
  WindowId window() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat::ui
