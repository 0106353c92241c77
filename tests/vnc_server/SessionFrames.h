#pragma once
// The session's side of a capture in tests: a share set up, the frame
// built, and two frame buffers of the test's own handed in.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vnc_server/DesktopCapture.h"

namespace testsupport {

struct SessionFrames {
  // The area record of the share; expectations fail when a step does.
  CaptureRect Start(DesktopCapture& capture, IGUI::SharedArea kind, plat::ui::WindowId window = 0) {
    EXPECT_NE(capture.InitializeSharedArrea(window, kind), IDesktopCapture::uas_failed);
    EXPECT_TRUE(capture.Initialize());
    const CaptureRect rect = capture.GetSharedRect();
    previous.assign(std::size_t(rect.width) * rect.height * 4, 0);
    // Not what any grab writes, so that an unwritten pixel shows.
    current.assign(previous.size(), 0xAB);
    std::uint8_t* previousData = previous.data();
    std::uint8_t* currentData = current.data();
    capture.SetBuffers(&previousData, &currentData);
    return rect;
  }
  // A pixel of the frame grabbed last, 0x00RRGGBB.
  std::uint32_t Pixel(const CaptureRect& rect, int x, int y) const {
    std::uint32_t value;
    std::memcpy(&value, &current[(std::size_t(y) * rect.width + x) * 4], 4);
    return value;
  }

  std::vector<std::uint8_t> previous;
  std::vector<std::uint8_t> current;
};

}  // namespace testsupport
