#pragma once
// The session's side of a capture in tests: a share set up, the frame
// built, and two frame buffers of the test's own handed in: on the heap, or
// (shared) in shared memory as the session's pool gives them, which the X
// server writes into itself.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/SharedFrameMemory.h"
#include "vnc_server/DesktopCapture.h"

namespace testsupport {

class FrameBytes {
 public:
  void Make(std::size_t bytes, std::uint8_t fill, bool shared) {
    shared_.reset();
    heap_.clear();
    if (shared) {
      errno = 0;
      shared_ = plat::SharedFrameMemory::Create(bytes);
      // ENOSPC: the system's table of segments is full (ipcs -m).
      EXPECT_TRUE(shared_) << "no shared memory: " << std::strerror(errno);
    }
    if (shared_) {
      data_ = shared_->Data();
    } else {
      heap_.resize(bytes);
      data_ = heap_.data();
    }
    size_ = bytes;
    std::memset(data_, fill, bytes);
  }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::shared_ptr<plat::SharedFrameMemory> shared_;
  std::vector<std::uint8_t> heap_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct SessionFrames {
  // The area record of the share; expectations fail when a step does.
  CaptureRect Start(DesktopCapture& capture, IGUI::SharedArea kind, plat::ui::WindowId window = 0) {
    EXPECT_NE(capture.InitializeSharedArrea(window, kind), IDesktopCapture::uas_failed);
    EXPECT_TRUE(capture.Initialize());
    const CaptureRect rect = capture.GetSharedRect();
    previous.Make(std::size_t(rect.width) * rect.height * 4, 0, shared);
    // Not what any grab writes, so that an unwritten pixel shows.
    current.Make(previous.size(), 0xAB, shared);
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

  bool shared = false;
  FrameBytes previous;
  FrameBytes current;
};

}  // namespace testsupport
