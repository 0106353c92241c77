#pragma once
// One grab's result, as the update cycle hands it from the capture to the
// reflector: the changed rectangles, the cursor position and shape, and
// whether anything is to be sent. The session owns two and exchanges them
// every cycle: the capture fills one while the other is delivered.

#include <cstdint>
#include <memory>
#include <vector>

#include "vnc_server/IDesktopCapture.h"

struct CursorShapeRecord {
  // width x height pixels of 4 bytes, then the mask rows.
  std::vector<std::uint8_t> shape;
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
};

struct ScreenUpdates {
  ChangesList changes;
  std::uint16_t cursorX = 0;
  std::uint16_t cursorY = 0;
  bool empty = false;
  bool cursorMoved = false;
  bool fewChanges = false;
  // The session's suspended flag when the grab was scheduled.
  bool suspended = false;
  // Whether the capture drew the paused picture: the flag it was last given
  // when the grab was scheduled.
  bool paused = false;
  // Empty when the shape did not change.
  std::shared_ptr<CursorShapeRecord> cursorShape;

  void Clear() {
    changes.clear();
    empty = true;
    fewChanges = true;
    cursorMoved = false;
    cursorShape.reset();
  }
};
