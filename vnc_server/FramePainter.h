#pragma once
// Software drawing on a frame of 32-bit pixels (blue, green, red, 0; rows
// of stride bytes, top row first): solid rectangles, and the picture shown
// while sharing is paused. No state; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Rect.h"

// A picture of pixels 0x00RRGGBB, rows top first.
struct FramePicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// The paused picture compiled into the program (800 x 500); nothing when
// it is missing or can't be decoded.
std::optional<FramePicture> LoadPausedPicture();

// Paints r, clipped to the frame of width x height pixels, with colour
// (0x00RRGGBB).
void FillFrameRect(std::uint8_t* frame, int width, int height, const plat::Rect& r, std::uint32_t colour);

// Paints r with background and draws the picture centred in it, shrunk to
// fit when r is smaller, never enlarged. r is clipped to the frame.
void DrawPicture(const FramePicture& picture, std::uint8_t* frame, int width, int height, const plat::Rect& r,
                 std::uint32_t background);
